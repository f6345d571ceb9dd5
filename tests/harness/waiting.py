"""Waiting for something to happen, and running something meanwhile."""

import threading
import time


def wait_until(predicate, timeout, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def in_background(fn, *args):
    """Runs fn in a daemon thread; the returned holder gets .result or .error when it ends."""

    class Holder:
        result = None
        error = None

    holder = Holder()

    def body():
        try:
            holder.result = fn(*args)
        except BaseException as e:  # noqa: BLE001 - reported to the test
            holder.error = e

    t = threading.Thread(target=body, daemon=True)
    t.start()
    holder.thread = t
    return holder
