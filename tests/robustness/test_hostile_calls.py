"""No input crashes the interpreter: every entry point of connectors.helper,
postman.utils.helper and sdk_utils.run, called with hostile arguments and against hostile
host answers (table.py), either returns or raises an Exception; the hostile objects'
own BaseException goes through untouched and is never swallowed; nothing else escapes,
and no call returns with an exception still marked as being handled. The calls run in
worker processes, so a segfault, an abort or a hang shows here as the call it happened in."""
import signal

import pytest

from . import conftest as harness
from . import table

ALLOWED = {"returned", "raised", "halted"}


def _ended(code):
    if code < 0:
        try:
            name = signal.Signals(-code).name
        except ValueError:
            name = "signal {0}".format(-code)
        killed = " (killed after running too long)" if code == -signal.SIGKILL else ""
        return "died of {0}{1}".format(name, killed)
    return "exited with status {0} (a hang ends so, after faulthandler's dump)".format(code)


def _failures(outcomes, ids):
    failures = []
    for cid in ids:
        call = table.CALLS[cid]
        if cid in outcomes.deaths:
            code, stderr = outcomes.deaths[cid]
            failures.append("[{0}] the process {1}:\n{2}".format(call.label, _ended(code), stderr))
            continue
        outcome, detail = outcomes.results.get(cid, ("not run", ""))
        if outcome not in ALLOWED:
            failures.append("[{0}] {1} {2}".format(call.label, outcome, detail))
    return failures


def _calls_of(index):
    return [cid for cid, call in enumerate(table.CALLS) if call.entry == index]


@pytest.mark.parametrize("index", range(len(table.ENTRIES)), ids=[table.entry_id(e) for e in table.ENTRIES])
def test_hostile_calls_return_or_raise(hostile_outcomes, index):
    assert not hostile_outcomes.harness_errors, hostile_outcomes.harness_errors
    failures = _failures(hostile_outcomes, _calls_of(index))
    assert not failures, "\n".join(failures[:20]) + "\n({0} failing calls)".format(len(failures))


def test_the_plausible_calls_succeed(hostile_outcomes):
    """The plausible arguments are plausible: with them every entry point returns, a REST
    answer with a success status (a refused operation: 403), so the hostile variants
    get as far into the operations as a hostile value lets them."""
    wrong = []
    for cid, call in enumerate(table.CALLS):
        if call.label != "plausible arguments":
            continue
        entry = table.ENTRIES[call.entry]
        outcome, detail = hostile_outcomes.results.get(cid, ("not run", ""))
        expected = "status 403" if entry.style == "refused" else None
        status_ok = detail == expected if expected else not detail.startswith("status ") or detail < "status 4"
        if outcome != "returned" or not status_ok:
            wrong.append((table.entry_id(entry), outcome, detail))
    assert not wrong


@pytest.mark.parametrize("kind, ending", [("segv", -signal.SIGSEGV), ("abort", -signal.SIGABRT), ("hang", 1)])
def test_the_harness_reports_a_dying_call_and_goes_on(tmp_path, kind, ending):
    ids = [cid for cid, call in enumerate(table.CALLS) if call.label == "plausible arguments"][-3:]
    outcomes = harness.run(str(tmp_path), [ids], {"ROBUSTNESS_SABOTAGE": "{0} {1}".format(kind, ids[0]),
                                                   "ROBUSTNESS_HANG_SECONDS": "1"})
    assert not outcomes.harness_errors
    assert list(outcomes.deaths) == [ids[0]]
    assert outcomes.deaths[ids[0]][0] == ending
    assert "Timeout" in outcomes.deaths[ids[0]][1] if kind == "hang" else "Fatal Python error" in outcomes.deaths[ids[0]][1]
    assert [outcomes.results[cid][0] for cid in ids[1:]] == ["returned", "returned"]
    assert _failures(outcomes, ids) and len(_failures(outcomes, ids)) == 1
