"""nginx as a reference server, twice: one worker answering the benchmarked paths with the agent's
own bodies, content types and extra headers, either from its configuration ("nginx") or from a file
on disk opened and read afresh for every request ("nginx files": no file cache, no sendfile), which
is the kind of work the agent does for /health-check and /can-open."""

import shutil
import tempfile
from pathlib import Path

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
    open_file_cache off;
    sendfile off;
    etag off;
    server_tokens off;
    client_body_temp_path {dir}/client_body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    server {{
        listen 127.0.0.1:{port};
{headers}
{answers}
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


# The paths answered with a JSON body, and the file each is read from when answered from files.
JSON_PATHS = {"/health-check": "health-check.json", "/can-open": "can-open.json"}


def json_answer(answers, path):
    return next(a for target, a in answers.by_target.items() if target.split("?")[0] == path)


def write_answer_files(files, answers):
    for path, name in JSON_PATHS.items():
        (files / name).write_bytes(json_answer(answers, path).body)


def json_locations(answers, files):
    """The locations of the JSON paths: the body in the configuration, or, with `files` (the folder
    `write_answer_files` filled), the file that holds it."""
    blocks = []
    for path, name in JSON_PATHS.items():
        answer = json_answer(answers, path)
        content_type = nginx_string(one_header(answer, "Content-Type") or "")
        if files is None:
            source = f"return 200 {nginx_string(answer.body.decode())};"
        else:
            # No MIME table: the file goes out with the agent's content type.
            source = f"types {{ }}\n            alias {nginx_string(str(files / name))};"
        blocks.append(
            f"        location = {path} {{\n            default_type {content_type};\n            {source}\n        }}"
        )
    return "\n".join(blocks)


def nginx_config(directory, port, answers, files=None):
    def content_type(target):
        return nginx_string(one_header(answers.by_target[target], "Content-Type") or "")

    headers = "\n".join(
        f"        add_header {nginx_string(n)} {nginx_string(v)} always;" for n, v in answers.extra_headers
    )
    return NGINX_CONF.format(
        dir=directory,
        port=port,
        headers=headers,
        answers=json_locations(answers, files),
        text_type=content_type("/nothing"),
        not_found=nginx_catch_all(answers.by_target["/nothing"].body.decode()),
    )


def start_nginx(stack, tools, root, port, env, answers, from_files=False):
    name = "nginx files" if from_files else "nginx"
    directory = root / name.replace(" ", "-")
    directory.mkdir()
    files = None
    if from_files:
        # Outside the sandbox, whose folders are the user's alone: nginx's worker runs as another
        # user when started by root.
        files = Path(tempfile.mkdtemp(prefix="ostrel-bench-nginx-"))
        stack.callback(shutil.rmtree, files, True)
        files.chmod(0o755)
        write_answer_files(files, answers)
        for file_name in JSON_PATHS.values():
            (files / file_name).chmod(0o644)
    conf = directory / "nginx.conf"
    conf.write_text(nginx_config(directory, port, answers, files))
    log = directory / "error.log"
    # -e sends the errors logged before the configuration is read to the temporary folder too.
    cmd = [*tools.pin(SERVER_CORES), tools.nginx, "-p", f"{directory}/", "-c", str(conf), "-e", str(log)]
    return spawn(stack, name, cmd, port, log, cwd=root, env=env)
