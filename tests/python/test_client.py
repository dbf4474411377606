"""zelsms.Client against the sandbox, as a user calls it: every operation's Python types, the
shared table of answers and failures, the password kept out of sight, closing, threads."""

from __future__ import annotations

import datetime
import os
import pickle
import threading
import traceback

import pytest

import zelsms
from cases import CASES, END, START, Case


def test_every_operation_answers_in_python_types(sandbox) -> None:
    with zelsms.Client("demo", "demo", sandbox.url) as client:
        credit = client.get_credit()
        assert type(credit) is int and credit == 1000
        assert client.get_discount_credit() == 250
        expires = client.get_panel_expire_date()
        assert isinstance(expires, datetime.datetime) and expires.tzinfo is None
        assert expires.date() > datetime.date.today()
        server_time = client.get_server_time()
        assert abs(server_time - datetime.datetime.now()) < datetime.timedelta(minutes=1)

        sent = client.ptp_sms("10001234", "09120000001", "hello")
        assert isinstance(sent, zelsms.SendResult)
        assert sent.status is zelsms.SmsReturn.tsSuccessful and sent.successful
        assert sent.id and sent.warning_message == "" and len(sent.zel_ids) == 1
        group = client.group_sms("10001234", ["09120000001", "09120000002"], "سلام، دنیا")
        assert group.status is zelsms.SmsReturn.tsSuccessful and len(group.zel_ids) == 2

        received = client.get_receive_sms(START, END)
        assert received and all(isinstance(m, zelsms.ReceivedMessage) for m in received)
        assert all(START <= m.receive_date <= END for m in received)
        assert client.reset_receive_sms_visited_status(START, END) is True

        states = client.get_sms_delivery(sent.zel_ids + group.zel_ids + [1])
        assert [s.status for s in states] == [zelsms.SmsStatus.InQueue] * 3 + [zelsms.SmsStatus.NotFound]
        assert all(s.known for s in states)


def test_a_send_costs_credit(sandbox) -> None:
    with zelsms.Client("demo", "demo", sandbox.url) as client:
        before = client.get_credit()
        client.group_sms("10001234", "09120000001,09120000002", "hello")
        assert client.get_credit() == before - 2


def test_received_message_keeps_its_text_and_sender(sandbox) -> None:
    sandbox.add_received("989120000077", "سلام 🌍")
    with zelsms.Client("demo", "demo", sandbox.url) as client:
        now = datetime.datetime.now()
        received = client.get_receive_sms(now - datetime.timedelta(minutes=5), now + datetime.timedelta(minutes=5))
    mine = [m for m in received if m.sender_number == 989120000077]
    assert [m.message for m in mine] == ["سلام 🌍"]
    assert mine[0].receive_number == "10001234" and mine[0].is_relayed is False


def test_send_on_and_message_ids_are_taken(sandbox) -> None:
    with zelsms.Client("demo", "demo", sandbox.url) as client:
        when = datetime.datetime(2030, 5, 6, 7, 8, 9, 123456)
        sent = client.ptp_sms("10001234", ["09120000001"], "later", send_on=when, your_message_ids=[42])
    assert sent.successful
    assert "PtpSms user=demo tsSuccessful" in sandbox.log()


@pytest.mark.parametrize("method, logged", [("get", "GET"), ("post", "POST"), (zelsms.SendMethod.GET, "GET")])
def test_the_send_method_is_honoured(sandbox, method, logged) -> None:
    with zelsms.Client("demo", "demo", sandbox.url, method=method) as client:
        assert client.get_credit() == 1000
    assert f" {logged} getCredit user=demo" in sandbox.log()


def _gateway(case: Case, sandbox_url: str, refusing: str, silent: str):
    return {"wrong-password": ("wrong", sandbox_url), "refusing": ("demo", refusing), "silent": ("demo", silent)}[
        case.gateway]


def check_case(case: Case, outcome) -> None:
    """`outcome` is ('value', result) or ('error', exception)."""
    kind, value = outcome
    if case.outcome == "false":
        assert outcome == ("value", False)
        return
    assert kind == "error", f"{case.id} gave {value!r}"
    assert isinstance(value, zelsms.ZelsmsError)
    if case.outcome == "convert":
        assert type(value) is zelsms.ConvertError and str(value) == case.expected
    elif case.outcome == "answer":
        assert type(value) is zelsms.AnswerError and str(value) == case.expected
    else:
        name, may_have_reached = case.transport()
        assert type(value) is zelsms.TransportError, repr(value)
        assert value.kind is zelsms.TransportFailureKind[name], value
        assert value.may_have_reached_gateway is may_have_reached
        assert value.reason


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_answers_and_failures(case: Case, sandbox, dead_url, silent_url) -> None:
    username_password, url = _gateway(case, sandbox.url, dead_url, silent_url)
    with zelsms.Client("demo", username_password, url, timeout=0.5) as client:
        try:
            outcome = ("value", case.call(client))
        except Exception as error:  # noqa: BLE001 - the table says which
            outcome = ("error", error)
        check_case(case, outcome)
        if case.outcome == "transport":
            assert client.last_failure is not None and client.last_failure.kind == outcome[1].kind
        else:
            assert client.last_failure is None


def test_a_query_whose_exchange_failed_keeps_the_conversion_text_as_its_cause(dead_url) -> None:
    with zelsms.Client("demo", "demo", dead_url) as client:
        with pytest.raises(zelsms.TransportError) as raised:
            client.get_credit()
    assert isinstance(raised.value.__cause__, zelsms.ConvertError)
    assert str(raised.value.__cause__) == "'' is not a valid integer value"


def test_a_refused_send_carries_its_status_and_a_success_clears_it() -> None:
    from conftest import Sandbox

    sandbox = Sandbox("--max-rate", "1")
    try:
        with zelsms.Client("demo", "demo", sandbox.url) as client:
            assert client.last_failure is None
            client.ptp_sms("10001234", "09120000001", "first")
            with pytest.raises(zelsms.TransportError) as raised:
                client.ptp_sms("10001234", "09120000001", "second, over the rate")
            refused = raised.value
            assert refused.kind is zelsms.TransportFailureKind.HTTP_STATUS and refused.http_status == 429
            # A 429 says nothing was taken on: the send may be made again.
            assert refused.may_have_reached_gateway is False
            assert client.last_failure.http_status == 429
            assert client.get_credit() == 999
            assert client.last_failure is None
    finally:
        sandbox.stop()


def test_password_is_in_no_repr_error_or_traceback(sandbox_with_password) -> None:
    sandbox, password = sandbox_with_password
    client = zelsms.Client("demo", password, sandbox.url)
    assert client.get_credit() == 1000
    shown = [repr(client), str(client)]
    wrong = zelsms.Client("demo", password + "-not", sandbox.url)
    for call in (wrong.get_credit, lambda: wrong.ptp_sms("10001234", "09120000001", "x"),
                 lambda: zelsms.Client("demo", password, sandbox.url, method="telnet"),
                 lambda: zelsms.Client("demo", password, sandbox.url, timeout=-1)):
        with pytest.raises(zelsms.ZelsmsError) as raised:
            call()
        shown.append(repr(raised.value))
        shown.append(_package_frames_with_locals(raised.value))
    for text in shown:
        assert password not in text, text
    with pytest.raises(TypeError):
        pickle.dumps(client)
    client.close()
    wrong.close()


def _package_frames_with_locals(error: BaseException) -> str:
    """The traceback's frames inside the package, with their locals, as a debugger or
    traceback's capture_locals shows them (the test's own frames hold the password, of course)."""
    # By the package's own folder: a checkout may itself lie in a folder named zelsms.
    package = os.path.dirname(os.path.abspath(zelsms.__file__)) + os.sep
    frames = [(f, n) for f, n in traceback.walk_tb(error.__traceback__)
              if os.path.abspath(f.f_code.co_filename).startswith(package)]
    assert frames, "the error came from inside the package"
    return "".join(traceback.StackSummary.extract(iter(frames), capture_locals=True).format())


@pytest.fixture
def sandbox_with_password():
    from conftest import Sandbox

    password = "Tr0ub4dor-and-3"
    running = Sandbox("--password", password)
    yield running, password
    running.stop()


def test_close_ends_the_client_and_may_be_called_again(sandbox) -> None:
    with zelsms.Client("demo", "demo", sandbox.url) as client:
        assert client.get_credit() == 1000
    assert "closed" in repr(client)
    with pytest.raises(zelsms.ClosedError):
        client.get_credit()
    client.close()


def test_arguments_the_library_cannot_take_are_refused_before_sending(sandbox) -> None:
    with zelsms.Client("demo", "demo", sandbox.url) as client:
        for call in (lambda: client.ptp_sms("10001234", "09120000001", "a\0b"),
                     lambda: client.ptp_sms("10001234", 9120000001, "x"),
                     lambda: client.ptp_sms("10001234", "09120000001", "x", send_type="1"),
                     lambda: client.ptp_sms("10001234", "09120000001", "x", send_on="today"),
                     lambda: client.get_receive_sms(START, "2016-01-01"),
                     lambda: client.ptp_sms("10001234", "09120000001", "\ud800")):
            with pytest.raises(zelsms.InvalidArgumentError):
                call()
    assert "PtpSms" not in sandbox.log()


def test_transport_options_out_of_range_are_named(sandbox) -> None:
    with pytest.raises(zelsms.InvalidArgumentError) as raised:
        zelsms.Client("demo", "demo", sandbox.url, retries=99)
    assert "retry" in str(raised.value)


def test_keep_alive_serves_many_calls(keep_alive_sandbox) -> None:
    with zelsms.Client("demo", "demo", keep_alive_sandbox.url, keep_alive=True) as client:
        assert {client.get_credit() for _ in range(200)} == {1000}


def test_gateway_from_the_environment(sandbox, monkeypatch) -> None:
    monkeypatch.setenv("ZELSMS_GATEWAY_URL", sandbox.url)
    with zelsms.Client("demo", "demo") as client:
        assert client.gateway == sandbox.url
        assert client.get_credit() == 1000


def test_a_blocked_call_lets_other_threads_run(sandbox, holding_server) -> None:
    # The library is called through ctypes.CDLL, which lets go of the interpreter lock: while
    # one thread waits inside the library for a gateway that never answers, this one runs.
    blocked = zelsms.Client("demo", "demo", holding_server.url, timeout=8)
    finished = threading.Event()

    def wait_for_an_answer() -> None:
        with pytest.raises(zelsms.TransportError):
            blocked.get_credit()
        finished.set()

    waiting = threading.Thread(target=wait_for_an_answer)
    waiting.start()
    assert holding_server.wait_for_request(), "the blocked call never reached its server"
    with zelsms.Client("demo", "demo", sandbox.url) as client:
        answers = [client.get_credit() for _ in range(20)]
    assert answers == [1000] * 20 and not finished.is_set()
    waiting.join()
    blocked.close()


def test_clients_on_threads_at_once(sandbox) -> None:
    results = []

    def query() -> None:
        with zelsms.Client("demo", "demo", sandbox.url) as client:
            results.extend(client.get_credit() for _ in range(25))

    threads = [threading.Thread(target=query) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [1000] * 200
