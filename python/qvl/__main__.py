"""python3 -m qvl: the qvl command line in Python.

    python3 -m qvl [--router PATH] [--timeout MS] [--no-reply] [--check] DEVICE [WORD ...]
    python3 -m qvl --mqtt HOST[:PORT] --site NAME [--check] DEVICE WORD ...
    python3 -m qvl --explain [FAMILY:]CODE
    python3 -m qvl [--router PATH] --restart DEVICE

Exit codes as qvl's: 0 done, 1 router not reachable or no reply, 2 usage,
3 (with --check) the command's outcome is not 0."""

import sys
from typing import TYPE_CHECKING, Dict, List, Optional, TextIO, Union

from . import __version__, codes
from .client import Connection, Reply, connect, restart_device
from .errors import QVLError, ReplyTimeout, RouterError

if TYPE_CHECKING:
    from . import mqtt as _mqtt

EXIT_FAILED, EXIT_USAGE, EXIT_OUTCOME = 1, 2, 3
USAGE = ("usage: python3 -m qvl [--router PATH] [--timeout MS] [--no-reply] [--check] DEVICE [WORD ...]\n"
         "       python3 -m qvl --mqtt HOST[:PORT] --site NAME [--check] DEVICE WORD ...\n"
         "       python3 -m qvl --explain [FAMILY:]CODE\n"
         "       python3 -m qvl [--router PATH] --restart DEVICE\n")
HELP = USAGE + """Sends command lines to QVL device DEVICE through the router and prints each reply.
With WORDs, sends them joined by blanks as one command line; without, sends each line
of standard input.

  --router PATH  the router's socket (default $QVL_ROUTER, else
                 $XDG_RUNTIME_DIR/qvl/router.sock or /tmp/qvl-UID/router.sock)
  --timeout MS   wait at most MS milliseconds for each reply (default 5000)
  --no-reply     send without asking for replies and print nothing
  --mqtt HOST[:PORT] --site NAME
                 send through an MQTT broker to the bridge (qvlmqtt) of site NAME;
                 with --cafile FILE (TLS), --username NAME, --password-file FILE
  --check        with WORDs: when the command's outcome is not 0, write the code and
                 its text on standard error and exit 3
  --explain      print the text of a code: of every family that has it, or of one
                 (outcome, route, setup, comm, parse, gpib, engine, client)
  --restart      have the router start DEVICE's program again, with QVL.INI as it is
                 now: its commands still pending are answered with code 5 (device
                 lost); waits until the new program has registered
  --help         show this text and exit
  --version      show the version and exit

Exit status: 0 every reply came; 1 the router (or the broker) cannot be reached, refused
a command, or no reply came in time (--explain: no such code; --restart: DEVICE is not
in QVL.INI, its program did not start, or no router); 2 usage error; 3 with --check,
the command's outcome is not 0.
"""


def _number(text: str, low: int, high: int) -> Optional[int]:
    if not text.lstrip("-").isdigit():
        return None
    v = int(text)
    return v if low <= v <= high else None


def explain(what: str, out: TextIO) -> int:
    family, _, number = what.rpartition(":")
    code = _number(number, -(2 ** 31), 2 ** 31 - 1)
    if code is None or (family and family not in codes.FAMILIES):
        sys.stderr.write(USAGE)
        return EXIT_USAGE
    found = False
    for f in [family] if family else codes.FAMILIES:
        text = codes.text(code, f)
        if text is not None:
            out.write((text if family else "%s: %s" % (f, text)) + "\n")
            found = True
    if not found:
        sys.stderr.write("qvl: no code %s in the registry\n" % what)
        return EXIT_FAILED
    return 0


def restart(device: int, router: Optional[str]) -> int:
    """--restart: the router's word on the new program, or why there is none."""
    try:
        print(restart_device(device, router))
    except (RouterError, ReplyTimeout) as e:
        sys.stderr.write("qvl: device %d not restarted: %s\n" % (device, e))
        return EXIT_FAILED
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["--help"]:
        sys.stdout.write(HELP)
        return 0
    if argv[:1] == ["--version"]:
        sys.stdout.write("python3 -m qvl (QVL for Linux) %s\n" % __version__)
        return 0
    router, timeout_ms, reply_wanted, check = None, 5000, True, False
    mqtt: Dict[str, str] = {}
    i = 0
    while i < len(argv) and argv[i].startswith("--"):
        flag = argv[i]
        if flag == "--router" and i + 1 < len(argv):
            router = argv[i + 1]
            i += 1
        elif flag == "--timeout" and i + 1 < len(argv) and _number(argv[i + 1], 0, 86400000) is not None:
            timeout_ms = int(argv[i + 1])
            i += 1
        elif flag == "--no-reply":
            reply_wanted = False
        elif flag == "--check":
            check = True
        elif flag in ("--mqtt", "--site", "--cafile", "--username", "--password-file") and i + 1 < len(argv):
            mqtt[flag[2:].replace("-", "_")] = argv[i + 1]
            i += 1
        elif flag == "--explain" and i + 2 == len(argv):
            return explain(argv[i + 1], sys.stdout)
        elif flag == "--restart" and i + 2 == len(argv) and _number(argv[i + 1], 0, 32767) is not None:
            return restart(int(argv[i + 1]), router)
        else:
            sys.stderr.write(USAGE)
            return EXIT_USAGE
        i += 1
    device = _number(argv[i], 0, 32767) if i < len(argv) else None
    if device is None:
        sys.stderr.write(USAGE)
        return EXIT_USAGE
    words = argv[i + 1:]
    out = sys.stdout.buffer
    if mqtt and ("mqtt" not in mqtt or "site" not in mqtt or not words):
        sys.stderr.write(USAGE)
        return EXIT_USAGE
    conn: Union[Connection, "_mqtt.Connection"]
    try:
        if mqtt:
            from . import mqtt as broker  # needs python3-paho-mqtt, only here
            host, _, port = mqtt["mqtt"].rpartition(":") if ":" in mqtt["mqtt"] else (mqtt["mqtt"], "", "")
            conn = broker.connect(host, int(port) if port.isdigit() else None, mqtt["site"], timeout_ms / 1000.0,
                                  mqtt.get("cafile"), mqtt.get("username"), mqtt.get("password_file"))
        else:
            conn = connect(router, timeout_ms / 1000.0)
    except (RouterError, ValueError, OSError) as e:
        sys.stderr.write("qvl: cannot reach the %s (%s)\n" % ("broker" if mqtt else "router", e))
        return EXIT_FAILED
    with conn:
        dev = conn.device(device)

        def one(line: str) -> Optional[Reply]:
            if not reply_wanted:
                dev.send(line)
                return None
            reply = dev.command(line)
            out.write(reply.text.encode("latin-1") + b"\n")
            out.flush()
            return reply

        try:
            if words:
                reply = one(" ".join(words))
                if check and reply is not None and reply.outcome:
                    sys.stderr.write("%d %s\n" % (reply.outcome, codes.text_or_unknown(reply.outcome)))
                    return EXIT_OUTCOME
                return 0
            for raw in sys.stdin.buffer:
                one(raw.rstrip(b"\r\n").decode("latin-1"))
        except RouterError as e:
            sys.stderr.write("qvl: device %d: %s (code %d)\n" % (device, e.text, e.code))
            return EXIT_FAILED
        except QVLError as e:  # the site's bridge refused the command
            sys.stderr.write("qvl: %s\n" % e)
            return EXIT_FAILED
        except ValueError as e:
            sys.stderr.write("qvl: %s\n" % e)
            return EXIT_USAGE
    return 0


if __name__ == "__main__":
    sys.exit(main())
