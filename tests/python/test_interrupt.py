"""Ctrl-C during a long fit or rolling forecast: the job polls the interpreter's signal handlers
while the lock is released, so a KeyboardInterrupt arrives within a second, and the next call
gives the same answer as before. Signals are simulated with _thread.interrupt_main, which trips
the handler of SIGINT exactly as a terminal's Ctrl-C does."""
import _thread
import pathlib
import signal
import threading
import time
import warnings

import numpy as np
import pytest

import pelmora

# What a user pressing Ctrl-C may expect; the job polls every 0.1 s, at its evaluations.
WITHIN_SECONDS = 1.0
# When the simulated Ctrl-C comes: well inside every long call below (each runs for seconds).
DELAY_SECONDS = 0.4


def weekly_series(n, seed=1):
    rng = np.random.default_rng(seed)
    return np.cumsum(rng.standard_normal(n)) + 0.5 * np.sin(np.arange(n) * 2 * np.pi / 52)


# A fit of a few seconds: each likelihood and score evaluation of this weekly model (56 states)
# takes tens of milliseconds, and there are dozens of them.
LONG_FIT = dict(y=weekly_series(700), order=(2, 1, 2), seasonal=(1, 0, 1, 52))
# A rolling forecast of a few seconds: 500 origins, each propagated 400 steps through 107 states.
LONG_ROLLING = dict(y=weekly_series(2000), order=(0, 1, 1), seasonal=(0, 1, 1, 52), params=np.array([-0.4, -0.6, 1.0]),
                    start=1000, step=2, horizon=400)


def seconds_to_interrupt(call):
    """Runs call() with a Ctrl-C DELAY_SECONDS in; the seconds from the signal to the
    KeyboardInterrupt."""
    fired = []

    def ctrl_c():
        time.sleep(DELAY_SECONDS)
        fired.append(time.perf_counter())
        _thread.interrupt_main()

    thread = threading.Thread(target=ctrl_c)
    thread.start()
    try:
        call()
    except KeyboardInterrupt:
        caught = time.perf_counter()
        thread.join()
        return caught - fired[0]
    try:
        thread.join()
        time.sleep(1.0)  # the late signal lands here
    except KeyboardInterrupt:
        pass
    pytest.fail("the call ended before the signal came")


def fit_long(method):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return pelmora.sarimax_fit(**LONG_FIT, method=method)


@pytest.mark.parametrize("method", ["lbfgsb", "lbfgsb-multi"])
def test_ctrl_c_stops_a_long_fit_within_a_second_and_the_next_fit_is_unchanged(method):
    threads = threading.active_count()
    before = fit_long(method)
    assert seconds_to_interrupt(lambda: fit_long(method)) < WITHIN_SECONDS
    assert fit_long(method) == before
    assert threading.active_count() == threads


def test_ctrl_c_stops_a_fit_through_the_model_layer():
    model = pelmora.Model(LONG_FIT["y"], LONG_FIT["order"], LONG_FIT["seasonal"])
    assert seconds_to_interrupt(model.fit) < WITHIN_SECONDS


def test_ctrl_c_stops_a_long_rolling_forecast_and_the_next_one_is_unchanged():
    short = dict(LONG_ROLLING, start=1900, horizon=20)
    before = pelmora.sarimax_rolling_forecast(**short)
    assert seconds_to_interrupt(lambda: pelmora.sarimax_rolling_forecast(**LONG_ROLLING)) < WITHIN_SECONDS
    assert pelmora.sarimax_rolling_forecast(**short) == before


def resident_mib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096 / 2**20


@pytest.mark.skipif(not pathlib.Path("/proc/self/statm").exists(), reason="needs /proc")
def test_interrupted_jobs_leave_no_memory_behind():
    # Each interrupted rolling forecast has built up to 45 MiB of state snapshots: a leak of
    # them would show at once.
    def interrupted(call):
        timer = threading.Timer(DELAY_SECONDS, _thread.interrupt_main)
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            call()
        timer.join()

    interrupted(lambda: pelmora.sarimax_rolling_forecast(**LONG_ROLLING))
    interrupted(lambda: fit_long("lbfgsb"))
    settled = resident_mib()
    for _ in range(3):
        interrupted(lambda: pelmora.sarimax_rolling_forecast(**LONG_ROLLING))
        interrupted(lambda: fit_long("lbfgsb"))
    assert resident_mib() - settled < 10.0


@pytest.fixture
def sigint_handler():
    previous = signal.getsignal(signal.SIGINT)
    yield lambda handler: signal.signal(signal.SIGINT, handler)
    signal.signal(signal.SIGINT, previous)


def test_a_handler_that_does_not_raise_lets_the_fit_finish(sigint_handler):
    calls = []
    sigint_handler(lambda signum, frame: calls.append(time.perf_counter()))
    expected = fit_long("lbfgsb")
    fired = threading.Timer(DELAY_SECONDS, _thread.interrupt_main)
    fired.start()
    assert fit_long("lbfgsb") == expected
    fired.join()
    assert len(calls) == 1


def test_the_exception_of_another_handler_is_the_one_raised(sigint_handler):
    def handler(signum, frame):
        raise TimeoutError("time is up")

    sigint_handler(handler)
    fired = threading.Timer(DELAY_SECONDS, _thread.interrupt_main)
    fired.start()
    with pytest.raises(TimeoutError, match="time is up"):
        fit_long("lbfgsb")
    fired.join()


def test_a_fit_on_another_thread_is_not_polled_and_unchanged():
    expected = pelmora.sarimax_fit(np.log(np.arange(10.0, 154.0)), (0, 1, 1), (0, 1, 1, 12))
    out = []
    worker = threading.Thread(target=lambda: out.append(
        pelmora.sarimax_fit(np.log(np.arange(10.0, 154.0)), (0, 1, 1), (0, 1, 1, 12))))
    worker.start()
    worker.join()
    assert out == [expected]
