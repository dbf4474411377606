#!/usr/bin/env bash
# Every relative link of README.md and docs/*.md names a file or folder that exists, and a
# "#anchor" on a page names one of its headings, so that a page moved or a heading renamed
# cannot leave a reader at a dead end. Links to other sites are not followed: a test must not
# leave the machine. check-links.sh SOURCE_DIR
set -uo pipefail
source_dir=$(cd "$1" && pwd)

# The page's text without its fenced blocks and code spans, where "[x](y)" is an example.
prose_of() {
  awk '/^```/ { fence = !fence; next } !fence' "$1" | sed 's/`[^`]*`//g'
}

# The anchors a page's headings make, as the usual Markdown renderers make them: lower case,
# punctuation dropped, spaces as hyphens.
anchors_of() {
  awk '/^```/ { fence = !fence; next } !fence && /^#+ / { sub(/^#+ +/, ""); print }' "$1" |
    tr '[:upper:]' '[:lower:]' | sed 's/[^a-z0-9 _-]//g; s/ /-/g'
}

failures=0
checked=0
shopt -s nullglob
for page in "$source_dir/README.md" "$source_dir"/docs/*.md; do
  name=${page#"$source_dir/"}
  folder=$(dirname "$page")
  while IFS= read -r target; do
    [[ $target =~ ^[a-z]+: ]] && continue  # https:, mailto:: not ours to check
    path=${target%%#*}
    anchor=
    [[ $target == *"#"* ]] && anchor=${target#*#}
    file=$page
    [[ -n $path ]] && file="$folder/$path"
    checked=$((checked + 1))
    if [[ ! -e $file ]]; then
      echo "$name: ($target) names no file"
      failures=$((failures + 1))
    elif [[ -n $anchor ]] && ! anchors_of "$file" | grep -qxF -- "$anchor"; then
      echo "$name: ($target) names no heading of ${file#"$source_dir/"}"
      failures=$((failures + 1))
    fi
  done < <(prose_of "$page" | grep -oE '\]\([^) ]+\)' | sed 's/^](//; s/)$//')
done
echo "$checked relative links checked, $failures broken"
[[ $checked -gt 0 && $failures -eq 0 ]]
