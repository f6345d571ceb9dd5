"""nginx as a reference server: one worker answering the benchmarked paths with the agent's own
bodies, content types and extra headers."""

from answers import one_header
from errors import BenchError
from servers import SERVER_CORES, spawn

NGINX_CONF = """\
daemon off;
master_process on;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    server_tokens off;
    client_body_temp_path {dir}/client_body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    server {{
        listen 127.0.0.1:{port};
{headers}
        location = /health-check {{
            default_type {json_type};
            return 200 {health_check};
        }}
        location = /can-open {{
            default_type {json_type};
            return 200 {can_open};
        }}
        location / {{
            default_type {text_type};
            return 404 {not_found};
        }}
    }}
}}
"""


def nginx_string(text):
    """`text` as a single-quoted nginx string; refuses what nginx would read differently."""
    if any(c in text for c in "'\\$") or any(ord(c) < 0x20 or ord(c) == 0x7F for c in text):
        raise BenchError(f"cannot hand {text!r} to nginx unchanged (quote, backslash, $ or control)")
    return f"'{text}'"


def nginx_catch_all(body):
    """The agent's catch-all body with the target left for nginx to fill in, as the agent does."""
    prefix, found, suffix = body.partition("/nothing")
    if not found or "/nothing" in suffix:
        raise BenchError(f"the agent's catch-all body {body!r} does not name the target once")
    return f"{nginx_string(prefix)[:-1]}${{request_uri}}{nginx_string(suffix)[1:]}"


def nginx_config(directory, port, answers):
    def body(target):
        return nginx_string(answers.by_target[target].body.decode())

    def content_type(target):
        return nginx_string(one_header(answers.by_target[target], "Content-Type") or "")

    headers = "\n".join(
        f"        add_header {nginx_string(n)} {nginx_string(v)} always;" for n, v in answers.extra_headers
    )
    return NGINX_CONF.format(
        dir=directory,
        port=port,
        headers=headers,
        json_type=content_type("/health-check"),
        text_type=content_type("/nothing"),
        health_check=body("/health-check"),
        can_open=body("/can-open?user_id=u1"),
        not_found=nginx_catch_all(answers.by_target["/nothing"].body.decode()),
    )


def start_nginx(stack, tools, root, port, env, answers):
    directory = root / "nginx"
    directory.mkdir()
    conf = directory / "nginx.conf"
    conf.write_text(nginx_config(directory, port, answers))
    log = directory / "error.log"
    # -e sends the errors logged before the configuration is read to the temporary folder too.
    cmd = [*tools.pin(SERVER_CORES), tools.nginx, "-p", f"{directory}/", "-c", str(conf), "-e", str(log)]
    return spawn(stack, "nginx", cmd, port, log, cwd=root, env=env)
