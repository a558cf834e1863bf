# The same query as a user might write it with python3-serial: n queries, then the
# seconds they took on standard output.
import sys, time
import serial

port, n = sys.argv[1], int(sys.argv[2])
with serial.Serial(port, 9600, timeout=1) as s:
    start = time.perf_counter()
    for _ in range(n):
        s.write(b"P\r\n")
        reply = s.read_until(b"\r\n")
        assert reply.endswith(b"\r\n"), reply
    print(time.perf_counter() - start)
