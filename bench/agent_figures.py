"""The agent's own figures: memory with many idle connections and over many requests, CPU while
idle, the time from exec to the first answer, and the size of the stripped binary."""

import math
import resource
import socket
import subprocess
import time
from contextlib import ExitStack

from answers import browser_request_bytes, connect, read_answer
from errors import BenchError
from harness.http_client import free_port
from procfs import cpu_ticks, rss_mib
from servers import shut_down, start_agent, tail, wait_answering
from targets import ENDPOINTS

IDLE_CONNECTIONS = 1000
LARGE_REQUEST_BYTES = 8 * 1024  # the largest request head the agent takes
SETTLE_SECONDS = 1.0  # for the agent to see closed connections before RSS is read
IDLE_SETTLE_SECONDS = 0.5  # for the agent to finish with answered requests before RSS is read
GROWTH_REQUESTS = 1_000_000
IDLE_SECONDS = 10
STARTS = 20
MIB = 1024 * 1024


def raise_descriptor_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < needed:
        if hard != resource.RLIM_INFINITY and hard < needed:
            raise BenchError(f"the descriptor limit is {hard}; {needed} are needed for the idle connections")
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))  # the servers inherit it


def rss_with_idle_connections(agent, count, request):
    """Opens `count` connections, one request answered on each, then reads RSS while they idle."""
    conns = []
    try:
        for _ in range(count):
            conn = connect(agent.port)
            conns.append(conn)
            conn.send(request)
        for conn in conns:
            answer = read_answer(conn)
            if answer.status != 200:
                raise BenchError(f"/health-check answered {answer.status} on an idle connection")
        # An answer arrives before its connection has finished with the request: let every one
        # become idle (well within the agent's keep-alive of 5 s).
        time.sleep(IDLE_SETTLE_SECONDS)
        rss = rss_mib(agent.proc.pid)
        # The reading counts only if every connection is still open (the agent's keep-alive is 5 s).
        closed = 0
        for conn in conns:
            conn.sock.setblocking(False)  # with a timeout set, recv would wait for data first
            try:
                if conn.sock.recv(1, socket.MSG_PEEK) == b"":
                    closed += 1
                else:
                    raise BenchError("the agent sent bytes on an idle connection")
            except BlockingIOError:
                pass
            except ConnectionResetError:
                closed += 1
        if closed:
            raise BenchError(f"the agent closed {closed} of {count} idle connections before RSS was read")
        return rss
    except OSError as e:
        raise BenchError(f"{len(conns)} idle connections open, then: {e}") from e
    finally:
        for conn in conns:
            conn.close()


def connection_memory(agent, count):
    """RSS with `count` idle connections after one browser's request each, then with as many after
    one of 8 KiB each (the same fields, a longer cookie), and RSS before the first and after the
    last have closed: (small, large, before, after), in MiB."""
    before = rss_mib(agent.proc.pid)
    small = rss_with_idle_connections(agent, count, browser_request_bytes("/health-check"))
    time.sleep(SETTLE_SECONDS)
    large = rss_with_idle_connections(
        agent, count, browser_request_bytes("/health-check", LARGE_REQUEST_BYTES)
    )
    time.sleep(SETTLE_SECONDS)
    return small, large, before, rss_mib(agent.proc.pid)


def rss_growth(loader, agent, rounds_figures):
    """RSS before and after a million requests, spread over the endpoints."""
    before = rss_mib(agent.proc.pid)
    per_endpoint = math.ceil(GROWTH_REQUESTS / len(ENDPOINTS))
    total = 0
    for ep in ENDPOINTS:
        rate = rounds_figures[ep.key].median(agent.name, "requests_per_s")
        done = 0
        while done < per_endpoint:
            seconds = max(1, math.ceil((per_endpoint - done) / rate))
            done += loader.load(agent, ep, seconds).requests
        total += done
        print(f"  {total:,} requests", flush=True)
    after = rss_mib(agent.proc.pid)
    return before, after, total


def idle_ticks(servers, seconds):
    before = {s.name: cpu_ticks(s.proc.pid) for s in servers}
    time.sleep(seconds)
    for s in servers:
        s.check_alive("while idle")
    return {s.name: cpu_ticks(s.proc.pid) - before[s.name] for s in servers}


def first_answer_times(tools, binary, env, root, ports, count):
    """Milliseconds from exec to the first answered request, over `count` fresh starts."""
    times = []
    for _ in range(count):
        with ExitStack() as one:
            port = free_port(ports)
            started = time.monotonic()
            agent = start_agent(one, tools, binary, env, root, port, pin=False, log_name="starts.out")
            times.append(wait_answering(agent, started) * 1000.0)
            problem = shut_down(agent)
            if problem:
                raise BenchError(f"start {len(times)}: {problem}\n--- agent output ---\n{tail(agent.log)}")
    return times


def stripped_size_mib(tools, binary, root):
    out = root / "ostrel.stripped"
    done = subprocess.run([tools.strip, "-o", str(out), str(binary)], capture_output=True, text=True)
    if done.returncode != 0:
        raise BenchError(f"strip failed (status {done.returncode}): {done.stderr}")
    return out.stat().st_size / MIB
