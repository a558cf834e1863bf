"""Several threads on one connection and several processes at once, each getting its
own replies and outcomes, while a third client keeps the echo and error-reply options
on for the device."""

import os
import signal
import subprocess
import sys
import threading

import qvl

# What each worker sends, and what must come back: (command, outcome, reply or None).
# With options E and A on (the third client's), failures reply "ERROR <code>".
ROUNDS = 40
EXPECTED = [
    ("READ M0", 0, "REA 40100 1.5"),
    ("READ NOSUCH", 311, "ERROR 311"),
    ("FOO", 100, "ERROR 100"),
    ("READ Mute", 114, "ERROR 114"),
    ("READ 40105", 0, "REA 40105 0.5"),
    ("SHOW 40100-40101", 301, "ERROR 301"),
    ("REPORT", 0, None),
]

WORKER = r"""
import sys
sys.path.insert(0, sys.argv[2])
import qvl
expected = eval(sys.argv[3])
with qvl.connect(sys.argv[1]) as conn:
    dev = conn.device(4)
    for _ in range(int(sys.argv[4])):
        for line, outcome, text in expected:
            r = dev.command(line)
            if r.outcome != outcome or (text is not None and r.text != text):
                print("MISMATCH", line, r.text, r.outcome)
                sys.exit(1)
        try:
            dev.read("NOSUCH")
            sys.exit(2)
        except qvl.CommandError as e:
            if e.code != 311:
                sys.exit(3)
print("done")
"""


def run_rounds(dev, failures):
    try:
        for _ in range(ROUNDS):
            for line, outcome, text in EXPECTED:
                r = dev.command(line)
                if r.outcome != outcome or (text is not None and r.text != text):
                    failures.append((line, r.text, r.outcome))
            assert dev.read("40100-40101")[0] == 1.5
    except Exception as e:  # noqa: BLE001 - reported by the test
        failures.append(repr(e))


def test_threads_and_processes_each_get_their_own_outcomes(lab):
    with qvl.connect(lab.socket) as third:
        options = third.device(lab.TEST_DEVICE)
        assert options.command("COPTIONS E=1 A=1").outcome == 0
        python = os.path.join(lab.SOURCE, "python")
        processes = [subprocess.Popen([sys.executable, "-c", WORKER, lab.socket, python, repr(EXPECTED), str(ROUNDS)],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(2)]
        failures = []
        with qvl.connect(lab.socket) as shared:
            dev = shared.device(lab.TEST_DEVICE)
            threads = [threading.Thread(target=run_rounds, args=(dev, failures)) for _ in range(2)]
            for t in threads:
                t.start()
            # The third client keeps working on the same device meanwhile.
            for _ in range(ROUNDS):
                assert options.command("COPTIONS E=1 A=1").outcome == 0
                assert options.command("READ M1").text == "REA 40101 -2.25"
            for t in threads:
                t.join()
        results = [p.communicate() + (p.returncode,) for p in processes]
        assert failures == []
        for out, err, code in results:
            assert (code, out) == (0, b"done\n"), err
        assert options.command("DOPTIONS").text == "DOP E=1 A=1 D=0"
        options.command("COPTIONS E=0 A=0")


def test_a_thread_waiting_on_a_link_does_not_hold_back_the_connection_to_a_router_back(own_lab):
    """One thread waits without end on a device that stopped when its router went; another
    thread's call meanwhile connects to the router that came back and is answered."""
    conn = qvl.connect(own_lab.socket, timeout=None, links=True)
    try:
        assert conn.device(own_lab.TEST_DEVICE).read("M0") == 1.5
        stopped = own_lab.device_pid(own_lab.TEST_DEVICE)
        os.kill(stopped, signal.SIGSTOP)  # keeps its link open, and answers nothing
        seq = conn.send(own_lab.TEST_DEVICE, "READ M0")
        waited = []
        waiter = threading.Thread(target=lambda: waited.append(_outcome(conn, seq, own_lab.TEST_DEVICE)))
        waiter.start()
        own_lab.router.kill()
        own_lab.router.wait()
        own_lab.start_router()
        other = []
        caller = threading.Thread(target=lambda: other.append(_outcome(conn, conn.send(own_lab.DEVICE, "REPORT"),
                                                                       own_lab.DEVICE)))
        caller.start()
        caller.join(60)
        assert not caller.is_alive(), "a call waited for another thread's reply"
        assert other == ["0"] and waiter.is_alive()
        os.kill(stopped, signal.SIGKILL)
        waiter.join(60)
        assert waited == [qvl.codes.route.CONNECTION_LOST]  # the router went before its device
    finally:
        conn.close()


def _outcome(conn, seq, device):
    """The reply's outcome as text, or the router's code."""
    try:
        return str(conn.receive(seq, device).outcome)
    except qvl.RouterError as e:
        return e.code
