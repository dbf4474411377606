"""The table of answers and failures shared by the bindings' tests
(tests/cases/answers-and-failures.tsv), and how each case is called from Python."""

from __future__ import annotations

import datetime
import pathlib
import re
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Tuple

TABLE = pathlib.Path(__file__).resolve().parents[1] / "cases" / "answers-and-failures.tsv"

# The window's fixed dates, and a send's fixed arguments.
START = datetime.datetime(2015, 1, 1)
END = datetime.datetime(2016, 3, 2)

# The C operation's name: the Python method, and its arguments.
CALLS: Dict[str, Tuple[str, Tuple[Any, ...]]] = {
    "get_credit": ("get_credit", ()),
    "get_discount_credit": ("get_discount_credit", ()),
    "get_panel_expire_date": ("get_panel_expire_date", ()),
    "get_servertime": ("get_server_time", ()),
    "group_sms": ("group_sms", ("10001234", "09120000001", "hello")),
    "ptp_sms": ("ptp_sms", ("10001234", "09120000001", "hello")),
    "get_receive_sms": ("get_receive_sms", (START, END)),
    "reset_receive_sms_visited_status": ("reset_receive_sms_visited_status", (START, END)),
    "get_sms_delivery": ("get_sms_delivery", ("700000001",)),
}


@dataclass(frozen=True)
class Case:
    operation: str
    gateway: str
    outcome: str
    expected: str

    @property
    def id(self) -> str:
        return f"{self.operation}-{self.gateway}"

    def call(self, client) -> Any:
        """The method's result, or (for an AsyncClient) the coroutine."""
        name, arguments = CALLS[self.operation]
        method: Callable = getattr(client, name)
        return method(*arguments)

    def transport(self) -> Tuple[str, bool]:
        """The expected TransportFailureKind member's name and may_have_reached_gateway."""
        kind, reach = self.expected.split(",")
        return re.sub(r"(?<!^)(?=[A-Z])", "_", kind).upper(), reach == "may-have-reached"


def load() -> List[Case]:
    cases = []
    rows = [line for line in TABLE.read_text(encoding="utf-8").splitlines() if line and not line.startswith("#")]
    header = rows[0].split("\t")
    assert header == ["operation", "gateway", "outcome", "expected"], header
    for row in rows[1:]:
        fields = row.split("\t")
        fields += [""] * (4 - len(fields))
        cases.append(Case(*fields))
    assert {c.operation for c in cases} == set(CALLS), "every operation has its cases"
    return cases


CASES = load()
