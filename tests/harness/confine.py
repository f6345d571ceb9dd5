"""Taking from the agent, in its child process before it starts, what a container runtime or a
restricted service may deny it: the kernel's socket diagnostics (a seccomp filter fails the netlink
socket they need with EACCES) and the kernel's socket tables (an empty folder over /proc/self/net,
in a mount namespace of the child's own). Linux on x86-64 or arm64 only, as root for the tables."""

import ctypes
import errno
import os
import platform
import struct
import sys

import pytest

_AF_NETLINK = 16
_NETLINK_SOCK_DIAG = 4
# The audit architecture and the number of socket(2), per machine.
_SOCKET_CALL = {"x86_64": (0xC000003E, 41), "aarch64": (0xC00000B7, 198)}

_PR_SET_NO_NEW_PRIVS = 38
_PR_SET_SECCOMP = 22
_SECCOMP_MODE_FILTER = 2
_SECCOMP_RET_ALLOW = 0x7FFF0000
_SECCOMP_RET_ERRNO = 0x00050000
_BPF_LOAD_WORD = 0x20  # BPF_LD | BPF_W | BPF_ABS
_BPF_JUMP_IF_EQUAL = 0x15  # BPF_JMP | BPF_JEQ | BPF_K
_BPF_RETURN = 0x06  # BPF_RET | BPF_K

_CLONE_NEWNS = 0x00020000
_MS_REC = 0x4000
_MS_PRIVATE = 0x40000


def _libc():
    return ctypes.CDLL(None, use_errno=True)


def _check(result, what):
    if result != 0:
        number = ctypes.get_errno()
        raise OSError(number, f"{what}: {os.strerror(number)}")


class _SockFprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]


def _socket_diagnostics_filter():
    """socket(AF_NETLINK, *, NETLINK_SOCK_DIAG) fails with EACCES; every other call is allowed."""
    arch, socket_call = _SOCKET_CALL[platform.machine()]

    def op(code, k, jump_true=0, jump_false=0):
        return struct.pack("HBBI", code, jump_true, jump_false, k)

    # struct seccomp_data: nr at 0, arch at 4, args[n] at 16 + 8 n (the low half first).
    program = [
        op(_BPF_LOAD_WORD, 4),
        op(_BPF_JUMP_IF_EQUAL, arch, 0, 7),
        op(_BPF_LOAD_WORD, 0),
        op(_BPF_JUMP_IF_EQUAL, socket_call, 0, 5),
        op(_BPF_LOAD_WORD, 16),
        op(_BPF_JUMP_IF_EQUAL, _AF_NETLINK, 0, 3),
        op(_BPF_LOAD_WORD, 32),
        op(_BPF_JUMP_IF_EQUAL, _NETLINK_SOCK_DIAG, 0, 1),
        op(_BPF_RETURN, _SECCOMP_RET_ERRNO | errno.EACCES),
        op(_BPF_RETURN, _SECCOMP_RET_ALLOW),
    ]
    return b"".join(program), len(program)


def deny_socket_diagnostics():
    """In the child: from here on, the kernel's socket diagnostics cannot be asked."""
    code, length = _socket_diagnostics_filter()
    buffer = ctypes.create_string_buffer(code, len(code))
    program = _SockFprog(length, ctypes.cast(buffer, ctypes.c_void_p))
    libc = _libc()
    _check(libc.prctl(_PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), "no new privileges")
    _check(libc.prctl(_PR_SET_SECCOMP, _SECCOMP_MODE_FILTER, ctypes.byref(program)), "seccomp filter")


def hide_socket_tables():
    """In the child: /proc/net/tcp and /proc/net/tcp6 are gone for it (and what it starts)."""
    libc = _libc()
    _check(libc.unshare(_CLONE_NEWNS), "mount namespace")
    _check(libc.mount(b"none", b"/", None, _MS_REC | _MS_PRIVATE, None), "private mounts")
    # An empty folder over the child's own view of the network's files.
    _check(libc.mount(b"none", b"/proc/self/net", b"tmpfs", 0, b"size=4k,mode=755"), "empty /proc/self/net")


def deny_every_way():
    hide_socket_tables()
    deny_socket_diagnostics()


needs_confinement = pytest.mark.skipif(
    not sys.platform.startswith("linux") or platform.machine() not in _SOCKET_CALL or os.geteuid() != 0,
    reason="needs root on Linux (x86-64 or arm64) to deny the agent its ways of telling socket owners",
)
