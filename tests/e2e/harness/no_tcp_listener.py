"""Runs a program in which no IPv4 socket can be bound: every bind() with an
IPv4 address (an address of 16 bytes) fails with EADDRNOTAVAIL, as on a
machine whose loopback address is unavailable. Unix-domain sockets (the
single-instance socket, D-Bus, X) and outgoing connections are untouched.

    python3 no_tcp_listener.py PROGRAM [ARGS...]

A seccomp filter of the kernel does it, so the program itself is unchanged;
the filter passes on to the program's own children.
"""

import ctypes
import errno
import os
import platform
import struct
import sys

PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
SECCOMP_RET_ALLOW = 0x7FFF0000
SECCOMP_RET_ERRNO = 0x00050000

BPF_LD_W_ABS = 0x20
BPF_JMP_JEQ_K = 0x15
BPF_RET_K = 0x06

# (audit architecture, number of the bind system call)
ARCHES = {
    "x86_64": (0xC000003E, 49),
    "aarch64": (0xC00000B7, 200),
}

# Offsets in struct seccomp_data: nr, arch, instruction pointer, args[6].
OFFSET_NR = 0
OFFSET_ARCH = 4
OFFSET_ARG2 = 16 + 2 * 8  # the low half of bind's address length (little endian)
SOCKADDR_IN_SIZE = 16


def insn(code, jt, jf, k):
    return struct.pack("HBBI", code, jt, jf, k)


def main():
    arch = ARCHES.get(platform.machine())
    if arch is None:
        sys.exit(f"no_tcp_listener: no filter for {platform.machine()}")
    audit_arch, bind_nr = arch
    program = b"".join([
        insn(BPF_LD_W_ABS, 0, 0, OFFSET_ARCH),
        insn(BPF_JMP_JEQ_K, 0, 5, audit_arch),
        insn(BPF_LD_W_ABS, 0, 0, OFFSET_NR),
        insn(BPF_JMP_JEQ_K, 0, 3, bind_nr),
        insn(BPF_LD_W_ABS, 0, 0, OFFSET_ARG2),
        insn(BPF_JMP_JEQ_K, 0, 1, SOCKADDR_IN_SIZE),
        insn(BPF_RET_K, 0, 0, SECCOMP_RET_ERRNO | errno.EADDRNOTAVAIL),
        insn(BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW),
    ])
    buffer = ctypes.create_string_buffer(program, len(program))

    class sock_fprog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    fprog = sock_fprog(len(program) // 8, ctypes.addressof(buffer))
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, None, 0, 0) != 0:
        sys.exit("no_tcp_listener: PR_SET_NO_NEW_PRIVS failed: " + os.strerror(ctypes.get_errno()))
    if libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(fprog), 0, 0) != 0:
        sys.exit("no_tcp_listener: installing the filter failed: " + os.strerror(ctypes.get_errno()))
    os.execvp(sys.argv[1], sys.argv[1:])


if __name__ == "__main__":
    main()
