"""One benchmark run from start to end (`main` is bench/run's): the servers started side by side
in a sandbox, the loads, the agent's own figures, and the verdict."""

import argparse
import os
import signal
import sys
import time
from contextlib import ExitStack
from pathlib import Path

from agent_figures import (
    GROWTH_REQUESTS,
    IDLE_CONNECTIONS,
    IDLE_SECONDS,
    STARTS,
    connection_memory,
    first_answer_times,
    idle_ticks,
    raise_descriptor_limit,
    rss_growth,
    stripped_size_mib,
)
from answers import agent_answers, check_same_answers, fetch
from errors import BenchError
from harness.http_client import free_port
from harness.sandbox import Sandbox
from loads import CONNECTIONS, Loader, run_rounds
from nginx import start_nginx
from procfs import rss_mib
from report import RESULTS, Machine, describe_load, kept_notes, render_table, results_markdown
from results import Results
from servers import (
    REPO,
    Tools,
    build_reference_server,
    environment,
    healthy,
    shut_down,
    start_agent,
    start_go,
    tail,
    wait_answering,
)
from targets import ENDPOINTS, missed_targets

DEFAULT_ROUNDS = {"full": 3, "guard": 1}
DEFAULT_SECONDS = {"full": 4, "guard": 2}
GUARD_SETTLE_SECONDS = 1.0  # --guard reads the idle RSS this long after start


def run_benchmark(tools, binary, box, mode, rounds, seconds):
    env = environment(box)
    root = box.root
    guard = mode == "guard"
    ports = set()
    with ExitStack() as stack:
        program = build_reference_server(tools, env, root)
        first_answers = binary_mib = None
        if not guard:
            print(f"exec to first answer, {STARTS} starts", flush=True)
            first_answers = first_answer_times(tools, binary, env, root, ports, STARTS)
            binary_mib = stripped_size_mib(tools, binary, root)

        agent = start_agent(stack, tools, binary, env, root, free_port(ports))
        wait_answering(agent)
        answers = agent_answers(agent)
        nginx = start_nginx(stack, tools, root, free_port(ports), env, answers)
        nginx_files = start_nginx(stack, tools, root, free_port(ports), env, answers, from_files=True)
        go = start_go(stack, tools, program, root, free_port(ports), env, answers)
        servers = [agent, nginx, nginx_files, go]
        for s in servers[1:]:
            wait_answering(s)
            check_same_answers(s, answers)
        sizes = {ep.key: {s.name: fetch(s.port, ep.target).size for s in servers} for ep in ENDPOINTS}

        ticks = None
        if guard:
            time.sleep(GUARD_SETTLE_SECONDS)
        else:
            print(f"idle for {IDLE_SECONDS} s", flush=True)
            ticks = idle_ticks(servers, IDLE_SECONDS)
        idle_rss = {s.name: rss_mib(s.serving_pid) for s in servers}

        print(f"{rounds} round(s) of {seconds} s loads: wrk -t1 -c{CONNECTIONS}", flush=True)
        loader = Loader(tools, env, seconds)
        figures = run_rounds(loader, servers, rounds)
        loaded_rss = {s.name: rss_mib(s.serving_pid) for s in servers}

        growth = None
        if not guard:
            print(f"{GROWTH_REQUESTS:,} requests on the agent", flush=True)
            growth = rss_growth(loader, agent, figures)
        # Last, so that the memory these connections leave behind does not count as growth.
        print(f"{IDLE_CONNECTIONS:,} idle connections, twice", flush=True)
        connections_rss, large_connections_rss, *kept_rss = connection_memory(agent, IDLE_CONNECTIONS)

        failures = [p for p in (healthy(agent), shut_down(agent)) if p]
        return Results(
            mode=mode,
            rounds=rounds,
            seconds=seconds,
            endpoints=figures,
            answer_sizes=sizes,
            idle_rss=idle_rss,
            loaded_rss=loaded_rss,
            connections_rss=connections_rss,
            large_connections_rss=large_connections_rss,
            kept_rss=tuple(kept_rss),
            growth=growth,
            idle_ticks=ticks,
            first_answer_ms=first_answers,
            binary_mib=binary_mib,
            steal_percent=loader.steal_percent,
            failures=failures,
            agent_output=tail(agent.log),
        )


def env_count(name, default):
    text = os.environ.get(name)
    if text is None or text == "":
        return default
    if not text.isdigit() or int(text) < 1:
        raise BenchError(f"{name} must be a positive whole number, not {text!r}")
    return int(text)


def main():
    parser = argparse.ArgumentParser(description="Benchmark the agent beside nginx and a Go server.")
    parser.add_argument("--guard", action="store_true", help="one short round, gross regressions only")
    parser.add_argument("binary", nargs="?", default=str(REPO / "build/release/ostrel"))
    args = parser.parse_args()
    mode = "guard" if args.guard else "full"
    binary = Path(args.binary).resolve()
    if not os.access(binary, os.X_OK) or not binary.is_file():
        print(f"bench: no executable agent at {binary} (run `make build`)", file=sys.stderr)
        return 1
    # SIGTERM unwinds like Ctrl-C, so the servers are stopped and the folder removed.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    box = Sandbox()
    machine = Machine.now()
    try:
        rounds = env_count("BENCH_ROUNDS", DEFAULT_ROUNDS[mode])
        seconds = env_count("BENCH_SECONDS", DEFAULT_SECONDS[mode])
        raise_descriptor_limit(IDLE_CONNECTIONS + 256)
        print(f"bench ({mode}): {binary} (temporary folder {box.root})")
        print(f"machine: {machine.describe(None)}", flush=True)
        tools = Tools.find()
        results = run_benchmark(tools, binary, box, mode, rounds, seconds)
    except BenchError as e:
        print(f"bench: FAILED: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("bench: interrupted", file=sys.stderr)
        return 1
    finally:
        box.cleanup()

    machine.load_after = os.getloadavg()
    missed = missed_targets(results.measured(), guard=args.guard)
    table = render_table(results)
    print("\n" + table + "\n")
    print(describe_load(results) + "\n")
    problems = missed + results.failures
    if not args.guard:
        RESULTS.write_text(results_markdown(results, machine, binary, problems, tools, kept_notes(RESULTS)))
        print(f"written to {RESULTS}")
    sys.stdout.flush()
    if results.failures:
        print("--- agent output (last lines) ---\n" + results.agent_output, file=sys.stderr)
    if problems:
        what = "gross regressions" if args.guard else "targets missed"
        print(f"\nbench: FAILED, {what}:", file=sys.stderr)
        for line in problems:
            print(f"  - {line}", file=sys.stderr)
        return 1
    print("bench: every " + ("bound" if args.guard else "target") + " met")
    return 0
