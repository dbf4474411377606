# bash completion for zelsms
_zelsms() {
  local cur prev words cword
  _init_completion 2>/dev/null || { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; }
  local commands="credit discount-credit expiry server-time send inbox inbox-reset delivery count batch batch-track batch-report serve"
  local global="--gateway --user --password-stdin --method --timeout --gateway-locale --json --verbose --help --version"
  case "$prev" in
    --method) COMPREPLY=($(compgen -W "get post" -- "$cur")); return ;;
    --at|--since|--until) COMPREPLY=($(compgen -W "now" -- "$cur")); return ;;
    --gateway-locale) COMPREPLY=($(compgen -W "$(locale -a 2>/dev/null)" -- "$cur")); return ;;
    --gateway|--user|--timeout|--sender|--to|--type|--ids|--parallel|--lease|--rate|--ids-per-request) return ;;
    --every|--overlap|--give-up-after) return ;;
    --journal|--state) COMPREPLY=($(compgen -f -- "$cur")); return ;;
  esac
  local command="" word
  for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
    [[ " $commands " == *" $word "* ]] && { command=$word; break; }
  done
  local own=""
  case "$command" in
    send) own="--sender --to --at --type --ids --ptp --dry-run" ;;
    inbox) own="--since --until --follow --every --overlap --state --reset" ;;
    inbox-reset) own="--since --until" ;;
    delivery) own="--follow --every --give-up-after" ;;
    batch) own="--journal --campaign --pg-schema --lease --parallel --rate --ptp --sender --dry-run --skip-bad --resend-unknown --deferred-wait
                --template --allow-empty --exclude --region --numbers --window --no-wait
                --track --watch --every --give-up-after --ids-per-request"
      [[ $prev == --numbers ]] && { COMPREPLY=($(compgen -W "international national as-written" -- "$cur")); return; }
      [[ $cur != -* ]] && { COMPREPLY=($(compgen -f -- "$cur")); return; } ;;
    batch-track) own="--campaign --pg-schema --watch --every --give-up-after --ids-per-request"
      [[ $cur != -* ]] && { COMPREPLY=($(compgen -f -- "$cur")); return; } ;;
    batch-report) own="--campaign --pg-schema --csv --to-check --html"
      [[ $cur != -* ]] && { COMPREPLY=($(compgen -f -- "$cur")); return; } ;;
    serve) own="--queue --pg-schema --config --sender --every --track --track-every --lease --rate --exclude --region --listen
                --create-only --resend-unknown"
      [[ $prev == --queue || $prev == --config || $prev == --exclude ]] && { COMPREPLY=($(compgen -f -- "$cur")); return; } ;;
    "") COMPREPLY=($(compgen -W "$commands $global" -- "$cur")); return ;;
  esac
  COMPREPLY=($(compgen -W "$own $global" -- "$cur"))
}
complete -F _zelsms zelsms
