# The same READ as the C benchmark, from the Python package: n reads of one channel on
# one connection, each at least 1 ms after the last; the mean seconds of a read on
# standard output.
import sys
import time

import qvl

socket_path, device, channel, n = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
with qvl.connect(socket_path) as conn:
    dev = conn.device(device)
    expected = dev.read(channel)  # learns the separators once
    total = 0.0
    for _ in range(n):
        time.sleep(0.001)
        start = time.perf_counter()
        value = dev.read(channel)
        total += time.perf_counter() - start
        assert value == expected, value
    print(total / n)
