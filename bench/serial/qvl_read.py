# The READ of bench_serial's Python row, from the Python package: n reads of one channel
# on one connection kept open, each after an idle gap of 1 ms; prints the median and
# the mean latency in microseconds.
import statistics
import sys
import time

import qvl

socket_path, device, channel, n = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
with qvl.connect(socket_path) as conn:
    dev = conn.device(device)
    expected = dev.read(channel)  # learns the separators once
    latencies = []
    for _ in range(n):
        time.sleep(0.001)
        start = time.perf_counter()
        value = dev.read(channel)
        latencies.append((time.perf_counter() - start) * 1e6)
        assert value == expected, value
    print(statistics.median(latencies), statistics.fmean(latencies))
