"""zelsms.AsyncClient against the sandbox: every operation as a coroutine, the shared table,
a thousand requests at once on one loop, cancelling a task (and what is kept of its request),
closing with requests open, and loops on several threads."""

from __future__ import annotations

import asyncio
import datetime
import threading

import pytest

import zelsms
from cases import CASES, END, START, Case
from test_client import check_case


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, timeout=120))


def test_every_operation_answers_in_python_types(sandbox) -> None:
    async def every() -> None:
        async with zelsms.AsyncClient("demo", "demo", sandbox.url) as client:
            assert await client.get_credit() == 1000
            assert await client.get_discount_credit() == 250
            expires = await client.get_panel_expire_date()
            assert isinstance(expires, datetime.datetime) and expires.date() > datetime.date.today()
            server_time = await client.get_server_time()
            assert abs(server_time - datetime.datetime.now()) < datetime.timedelta(minutes=1)
            sent = await client.ptp_sms("10001234", "09120000001", "hello")
            assert sent.status is zelsms.SmsReturn.tsSuccessful and len(sent.zel_ids) == 1
            group = await client.group_sms("10001234", ["09120000001", "09120000002"], "سلام")
            assert group.successful and len(group.zel_ids) == 2
            received = await client.get_receive_sms(START, END)
            assert received and all(isinstance(m, zelsms.ReceivedMessage) for m in received)
            assert await client.reset_receive_sms_visited_status(START, END) is True
            states = await client.get_sms_delivery(sent.zel_ids + [1])
            assert [s.status for s in states] == [zelsms.SmsStatus.InQueue, zelsms.SmsStatus.NotFound]

    run(every())


def test_a_thousand_requests_at_once_on_one_loop(sandbox) -> None:
    async def many() -> list:
        async with zelsms.AsyncClient("demo", "demo", sandbox.url) as client:
            return await asyncio.gather(*(client.get_credit() for _ in range(1000)))

    assert run(many()) == [1000] * 1000


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_answers_and_failures(case: Case, sandbox, dead_url, silent_url) -> None:
    url = {"wrong-password": sandbox.url, "refusing": dead_url, "silent": silent_url}[case.gateway]
    password = "wrong" if case.gateway == "wrong-password" else "demo"

    async def call():
        async with zelsms.AsyncClient("demo", password, url, timeout=0.5) as client:
            try:
                return ("value", await case.call(client))
            except Exception as error:  # noqa: BLE001 - the table says which
                return ("error", error)

    check_case(case, run(call()))


def test_cancelling_a_task_cancels_its_request_and_keeps_its_failure(holding_server) -> None:
    async def cancel_send() -> zelsms.Request:
        async with zelsms.AsyncClient("demo", "demo", holding_server.url, timeout=60) as client:
            request = zelsms.Request()
            task = asyncio.create_task(client.ptp_sms("10001234", "09120000001", "hello", request=request))
            # On the wire: the server has the whole request, and does not answer.
            assert await asyncio.get_running_loop().run_in_executor(None, holding_server.wait_for_request)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            await asyncio.wait_for(request.finished(), timeout=10)
            assert client.last_failure is request.failure
            return request

    request = run(cancel_send())
    assert request.done and request.cancelled
    assert request.failure.kind is zelsms.TransportFailureKind.OTHER
    # It left: the gateway may have taken it, so it must be looked up before it is sent again.
    assert request.may_have_reached_gateway


def test_a_cancelled_request_that_waited_in_the_queue_was_never_sent(holding_server) -> None:
    async def cancel_queued() -> zelsms.Request:
        async with zelsms.AsyncClient("demo", "demo", holding_server.url, timeout=60, max_in_flight=1) as client:
            first = asyncio.create_task(client.get_credit())
            queued = zelsms.Request()
            second = asyncio.create_task(client.ptp_sms("10001234", "09120000001", "hello", request=queued))
            # The first holds the one place on the wire; the send waits behind it.
            assert await asyncio.get_running_loop().run_in_executor(None, holding_server.wait_for_request)
            second.cancel()
            await asyncio.gather(second, return_exceptions=True)
            await asyncio.wait_for(queued.finished(), timeout=10)
            first.cancel()
            await asyncio.gather(first, return_exceptions=True)
            assert not holding_server.wait_for_request(timeout=0.5), "the cancelled send was sent"
            return queued

    queued = run(cancel_queued())
    assert queued.cancelled and not queued.may_have_reached_gateway


def test_cancelling_leaves_the_client_serving(sandbox) -> None:
    async def cancel_some() -> list:
        async with zelsms.AsyncClient("demo", "demo", sandbox.url) as client:
            tasks = [asyncio.create_task(client.get_credit()) for _ in range(200)]
            for t in tasks[::2]:
                t.cancel()
            done = await asyncio.gather(*tasks, return_exceptions=True)
            assert all(isinstance(r, asyncio.CancelledError) or r == 1000 for r in done)
            return await asyncio.gather(*(client.get_credit() for _ in range(50)))

    assert run(cancel_some()) == [1000] * 50


def test_closing_completes_the_open_requests_as_client_closed(silent_url) -> None:
    async def close_under_them() -> list:
        client = zelsms.AsyncClient("demo", "demo", silent_url, timeout=60)
        tasks = [asyncio.create_task(client.get_credit()) for _ in range(5)]
        await asyncio.sleep(0.3)
        client.close()
        results = await asyncio.gather(*tasks, return_exceptions=True)
        with pytest.raises(zelsms.ClosedError):
            await client.get_credit()
        return results

    results = run(close_under_them())
    assert all(isinstance(r, zelsms.TransportError) and r.reason.startswith("client closed") for r in results), results
    assert all(r.kind is zelsms.TransportFailureKind.OTHER for r in results)


def test_loops_on_several_threads_share_one_client(sandbox) -> None:
    client = zelsms.AsyncClient("demo", "demo", sandbox.url)
    answers: list = []

    def on_a_loop() -> None:
        async def ask() -> list:
            return await asyncio.gather(*(client.get_credit() for _ in range(50)))

        answers.extend(asyncio.run(ask()))

    threads = [threading.Thread(target=on_a_loop) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    client.close()
    assert answers == [1000] * 200


def test_a_request_refused_at_once_raises_without_waiting(sandbox) -> None:
    async def over_the_bound() -> list:
        async with zelsms.AsyncClient("demo", "demo", sandbox.url, max_in_flight=1, max_queued=1) as client:
            return await asyncio.gather(*(client.get_credit() for _ in range(20)), return_exceptions=True)

    results = run(over_the_bound())
    refused = [r for r in results if isinstance(r, zelsms.ZelsmsError)]
    assert refused and all(isinstance(r, zelsms.TransportError) and not r.may_have_reached_gateway for r in refused)
    assert 1000 in results


def test_password_is_in_no_repr(sandbox) -> None:
    client = zelsms.AsyncClient("demo", "a-password-of-its-own", sandbox.url)
    assert "a-password-of-its-own" not in repr(client) and "demo" in repr(client)
    assert client.gateway == sandbox.url and sandbox.url in repr(client)
    client.close()
    assert "closed" in repr(client)


def test_an_echoed_password_is_in_no_error(echo_url: str) -> None:
    password = "p@ss w&rd-of-its-own"

    async def credit() -> str:
        async with zelsms.AsyncClient("u", password, echo_url) as client:
            try:
                await client.get_credit()
            except zelsms.ConvertError as error:
                return str(error)
        return "converted"

    assert run(credit()) == "'echo: username=u&password=***' is not a valid integer value"
