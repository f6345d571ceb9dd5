"""The nginx configuration: the agent's answers handed over unchanged, or refused."""

from pathlib import Path

import pytest

import nginx
from answers import AgentAnswers
from harness.http_client import RawResponse


@pytest.mark.parametrize("text", ["it's", "back\\slash", "$host", "line\nbreak", "nul\0", "del\x7f", "tab\t"])
def test_text_nginx_would_read_differently_is_refused(text):
    with pytest.raises(nginx.BenchError, match="nginx"):
        nginx.nginx_string(text)


def test_nginx_fills_in_the_target_of_the_catch_all():
    assert nginx.nginx_catch_all("404 Not Found (/nothing)") == "'404 Not Found (${request_uri})'"
    for body in ("404 Not Found", "/nothing and /nothing", "404 '/nothing'"):
        with pytest.raises(nginx.BenchError):
            nginx.nginx_catch_all(body)


def answer(status, content_type, body):
    return RawResponse("HTTP/1.1", status, "", [("Content-Type", content_type)], body)


def agent_answers():
    return AgentAnswers(
        {
            "/nothing": answer(404, "text/plain; charset=utf-8", b"404 Not Found (/nothing)"),
            "/health-check": answer(200, "application/json", b'{"healthy":true}'),
            "/can-open?user_id=u1": answer(200, "application/json", b'{"canOpen":true}'),
        },
        [("Vary", "Origin"), ("Permissions-Policy", "interest-cohort=()")],
    )


def test_nginx_is_configured_with_the_agents_answers():
    conf = nginx.nginx_config(Path("/tmp/x"), 4242, agent_answers())
    assert "listen 127.0.0.1:4242;" in conf
    assert "worker_processes 1;" in conf
    assert "return 200 '{\"healthy\":true}';" in conf
    assert "return 200 '{\"canOpen\":true}';" in conf
    assert "default_type 'text/plain; charset=utf-8';" in conf
    assert "add_header 'Permissions-Policy' 'interest-cohort=()' always;" in conf


def test_nginx_from_files_reads_each_json_answer_from_its_file(tmp_path):
    answers = agent_answers()
    nginx.write_answer_files(tmp_path, answers)
    conf = nginx.nginx_config(Path("/tmp/x"), 4242, answers, tmp_path)
    assert "return 200" not in conf
    assert "open_file_cache off;" in conf and "sendfile off;" in conf
    for path, name in nginx.JSON_PATHS.items():
        assert f"alias '{tmp_path / name}';" in conf
        target = next(t for t in answers.by_target if t.split("?")[0] == path)
        assert (tmp_path / name).read_bytes() == answers.by_target[target].body
    assert "return 404 '404 Not Found (${request_uri})';" in conf
