"""qvl and python3 -m qvl: the same answers and exit codes; codes explained; batch and
word modes byte-exact; the console shows a failed command's code."""

import os
import pty
import select
import subprocess
import termios
import time

import pytest

PROGRAMS = [("qvl",), ("-m", "qvl")]

CASES = [
    # words, exit code, standard output, standard error (None: any)
    (["4", "READ", "M0"], 0, "1.5\n", ""),
    (["4", "FOO"], 0, "Unrecognised command FOO\n", ""),
    (["--check", "4", "READ", "M0"], 0, "1.5\n", ""),
    (["--check", "4", "FOO"], 3, "Unrecognised command FOO\n", "100 unrecognised command\n"),
    (["--check", "4", "READ", "Mute"], 3, "READ failed\n",
     "114 no current value yet: the module is busy or polls in the background\n"),
    (["--check", "9", "READ", "1"], 1, "", None),             # the device cannot start
    (["--explain", "311"], 0, "outcome: READ: unknown channel name\n", ""),
    (["--explain", "gpib:4"], 0, "a byte could not be sent: no listener\n", ""),
    (["--explain", "client:3"], 0, "the reply is not of the command's form\n", ""),
    (["--explain", "17"], 0, "route: no reply has arrived yet\ngpib: the request is shorter than its header or its count\n",
     ""),
    (["--explain", "-1"], 0, "comm: the port could not be opened or set up\n", ""),
    (["--explain", "31999"], 1, "", None),
    (["--explain", "nosuch:4"], 2, "", None),
    (["--explain", "x"], 2, "", None),
    (["--check"], 2, "", None),
]


@pytest.mark.parametrize("program", PROGRAMS, ids=["qvl", "python"])
@pytest.mark.parametrize("words,code,out,err", CASES)
def test_words_mode_and_explain(lab, program, words, code, out, err):
    got = lab.run(*program, *words)
    assert got[:2] == (code, out), got
    if err is not None:
        assert got[2] == err


@pytest.mark.parametrize("program", PROGRAMS, ids=["qvl", "python"])
def test_batch_mode_prints_the_replies_and_nothing_else(lab, program):
    got = lab.run(*program, "4", input=b"READ M0\r\nFOO\nREAD NOSUCH\nREAD 40105-40106\n")
    assert got == (0, "1.5\nUnrecognised command FOO\nREAD failed\n0.5 idle\n", "")


@pytest.mark.parametrize("program", PROGRAMS, ids=["qvl", "python"])
def test_no_router(lab, program, tmp_path):
    env_socket = lab.env["QVL_ROUTER"]
    try:
        lab.env["QVL_ROUTER"] = str(tmp_path / "none.sock")
        code, out, err = lab.run(*program, "4", "READ", "M0")
    finally:
        lab.env["QVL_ROUTER"] = env_socket
    assert (code, out) == (1, "")
    assert "no router listens on the socket" in err


def read_until(fd, text):
    """Reads the terminal until text has appeared; everything read."""
    seen = b""
    while text not in seen:
        select.select([fd], [], [])
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    return seen


def wait_for_line_editing(fd):
    """Waits until the console has put its terminal into character mode: what is typed
    before that may be flushed when it switches."""
    while termios.tcgetattr(fd)[3] & termios.ICANON:
        time.sleep(0.001)


def test_the_console_follows_a_failed_reply_with_its_code(lab):
    main, sub = pty.openpty()
    env = dict(lab.env, HOME=lab.dir, TERM="dumb")
    p = subprocess.Popen([os.path.join(lab.BIN, "qvl"), "4"], stdin=sub, stdout=sub, stderr=sub, env=env)
    os.close(sub)
    try:
        read_until(main, b"qvl 4> ")
        wait_for_line_editing(main)
        os.write(main, b"READ NOSUCH\r")
        seen = read_until(main, b"qvl 4> ")
        assert b"READ failed\r\n311 READ: unknown channel name\r\n" in seen
        wait_for_line_editing(main)
        os.write(main, b"READ M0\r")
        seen = read_until(main, b"qvl 4> ")
        assert b"1.5\r\n" in seen and b"unknown" not in seen
        wait_for_line_editing(main)
        os.write(main, b"\x04")  # end of input
        p.wait()
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        os.close(main)


@pytest.mark.parametrize("program", PROGRAMS, ids=["qvl", "python"])
def test_restart_gives_the_device_a_new_program_or_says_why_not(lab, program):
    assert lab.run(*program, "4", "READ", "M0")[0] == 0  # the device runs
    before = lab.device_pid(4)
    code, out, err = lab.run(*program, "--restart", "4")
    assert (code, err) == (0, ""), (out, err)
    after = lab.device_pid(4)
    assert after is not None and after != before
    assert out == "device 4 restarted, pid %d\n" % after
    assert lab.run(*program, "4", "READ", "M0")[:2] == (0, "1.5\n")
    code, out, err = lab.run(*program, "--restart", "77")
    assert (code, out) == (1, "") and "77" in err, err


def test_help_and_version_agree_with_qvl(lab):
    code, qvl_version, _ = lab.run("qvl", "--version")
    assert code == 0
    assert lab.run("-m", "qvl", "--version") == (0, "python3 -m " + qvl_version, "")
    code, out, err = lab.run("-m", "qvl", "--help")
    assert (code, err) == (0, "") and out.startswith("usage: python3 -m qvl ")
    # The same options as qvl's --help.
    options = lambda text: sorted(set(w.strip(".,()[]") for w in text.split() if w.startswith("--")))
    assert options(out) == options(lab.run("qvl", "--help")[1])
