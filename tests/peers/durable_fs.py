#!/usr/bin/python3
"""A file system that keeps only what POSIX makes durable, for power-cut tests.

Mounted with FUSE, it holds everything in memory and behaves like any file system while it
runs. Beside the live tree it keeps what a power cut would leave: a file's data as of its last
fsync, a directory's entries as of its last fsync (nothing else: no data of a file never synced,
no name never flushed into its directory). SIGTERM unmounts it and "cuts the power": only that
durable state is written to the state file, and the next mount starts from it.

    durable_fs.py --mount DIR --state FILE [--link NAME=TARGET ...] [--read-only-while FILE]

--link puts a symbolic link into the root of a fresh state (to keep a folder of no interest to
the test on the real disk). The line "mounted" on standard output says the mount is ready.
--read-only-while names a file outside the mount: while it exists, every change is refused with
EROFS (as a file system remounted read-only after an error does), also on files open already;
reads go on. It is looked at on each call, so a change takes effect at the next one.
"""

import argparse
import errno
import os
import pickle
import signal
import stat
import sys
import time

from fusepy import FUSE, FuseOSError, Operations


class Node:
    __slots__ = ("kind", "mode", "data", "entries", "target", "mtime", "durable_data", "durable_entries")

    def __init__(self, kind, mode, target=None):
        self.kind = kind  # "f", "d" or "l"
        self.mode = mode
        self.data = bytearray()
        self.entries = {}
        self.target = target
        self.mtime = time.time()
        self.durable_data = b""
        self.durable_entries = {}


# What a read-only file system refuses; an open or an access check only when it asks to write.
CHANGES = frozenset(("chmod", "chown", "utimens", "mkdir", "rmdir", "fsyncdir", "create", "write", "truncate",
                     "fsync", "unlink", "rename", "symlink", "link"))
WRITE_FLAGS = os.O_WRONLY | os.O_RDWR | os.O_TRUNC | os.O_APPEND


def power_cut(root):
    """What survives: from the root, the durable entries and, for files, the durable data."""
    seen = set()
    stack = [root]
    while stack:
        node = stack.pop()
        if id(node) in seen:
            continue
        seen.add(id(node))
        if node.kind == "f":
            node.data = bytearray(node.durable_data)
        elif node.kind == "d":
            node.entries = dict(node.durable_entries)
            stack.extend(node.entries.values())
    return root


class DurableFs(Operations):
    def __init__(self, root, read_only_while=None):
        self.root = root
        self.handles = {}
        self.next_handle = 1
        self.read_only_while = read_only_while

    def __call__(self, op, *args):
        changes = op in CHANGES or (op == "open" and args[1] & WRITE_FLAGS) or (op == "access" and args[1] & os.W_OK)
        if changes and self.read_only_while and os.path.exists(self.read_only_while):
            raise FuseOSError(errno.EROFS)
        return super().__call__(op, *args)

    # --- paths and handles

    def _parts(self, path):
        return [p for p in path.split("/") if p]

    def _node(self, path):
        node = self.root
        for part in self._parts(path):
            if node.kind != "d":
                raise FuseOSError(errno.ENOTDIR)
            node = node.entries.get(part)
            if node is None:
                raise FuseOSError(errno.ENOENT)
        return node

    def _parent(self, path):
        parts = self._parts(path)
        if not parts:
            raise FuseOSError(errno.EBUSY)
        parent = self._node("/" + "/".join(parts[:-1]))
        if parent.kind != "d":
            raise FuseOSError(errno.ENOTDIR)
        return parent, parts[-1]

    def _open(self, node):
        fh = self.next_handle
        self.next_handle += 1
        self.handles[fh] = node
        return fh

    def _handle(self, path, fh):
        node = self.handles.get(fh) if fh else None
        return node if node is not None else self._node(path)

    # --- metadata

    def init(self, path):
        print("mounted", flush=True)

    def getattr(self, path, fh=None):
        node = self._handle(path, fh)
        kind = {"f": stat.S_IFREG, "d": stat.S_IFDIR, "l": stat.S_IFLNK}[node.kind]
        size = len(node.data) if node.kind == "f" else (len(node.target) if node.kind == "l" else 4096)
        return {
            "st_mode": kind | node.mode,
            "st_nlink": 2 if node.kind == "d" else 1,
            "st_size": size,
            "st_uid": os.getuid(),
            "st_gid": os.getgid(),
            "st_atime": node.mtime,
            "st_mtime": node.mtime,
            "st_ctime": node.mtime,
            "st_blocks": (size + 511) // 512,
        }

    def chmod(self, path, mode):
        self._node(path).mode = mode & 0o7777

    def chown(self, path, uid, gid):
        pass

    def utimens(self, path, times=None):
        self._node(path).mtime = times[1] if times else time.time()

    def access(self, path, amode):
        self._node(path)

    def statfs(self, path):
        return {"f_bsize": 4096, "f_frsize": 4096, "f_blocks": 1 << 20, "f_bfree": 1 << 20, "f_bavail": 1 << 20,
                "f_files": 1 << 20, "f_ffree": 1 << 20, "f_namemax": 255}

    # --- directories

    def mkdir(self, path, mode):
        parent, name = self._parent(path)
        if name in parent.entries:
            raise FuseOSError(errno.EEXIST)
        parent.entries[name] = Node("d", mode & 0o7777)
        parent.mtime = time.time()

    def rmdir(self, path):
        parent, name = self._parent(path)
        node = parent.entries.get(name)
        if node is None:
            raise FuseOSError(errno.ENOENT)
        if node.kind != "d":
            raise FuseOSError(errno.ENOTDIR)
        if node.entries:
            raise FuseOSError(errno.ENOTEMPTY)
        del parent.entries[name]

    def opendir(self, path):
        node = self._node(path)
        if node.kind != "d":
            raise FuseOSError(errno.ENOTDIR)
        return self._open(node)

    def readdir(self, path, fh):
        node = self._handle(path, fh)
        return [".", ".."] + list(node.entries)

    def releasedir(self, path, fh):
        self.handles.pop(fh, None)

    def fsyncdir(self, path, datasync, fh):
        node = self._handle(path, fh)
        node.durable_entries = dict(node.entries)
        return 0

    # --- files

    def create(self, path, mode, fi=None):
        parent, name = self._parent(path)
        if name in parent.entries:
            raise FuseOSError(errno.EEXIST)
        node = Node("f", mode & 0o7777)
        parent.entries[name] = node
        parent.mtime = time.time()
        return self._open(node)

    def open(self, path, flags):
        node = self._node(path)
        if node.kind == "d":
            raise FuseOSError(errno.EISDIR)
        return self._open(node)

    def read(self, path, size, offset, fh):
        node = self._handle(path, fh)
        return bytes(node.data[offset:offset + size])

    def write(self, path, data, offset, fh):
        node = self._handle(path, fh)
        if offset > len(node.data):
            node.data.extend(b"\0" * (offset - len(node.data)))
        node.data[offset:offset + len(data)] = data
        node.mtime = time.time()
        return len(data)

    def truncate(self, path, length, fh=None):
        node = self._handle(path, fh)
        if length < len(node.data):
            del node.data[length:]
        else:
            node.data.extend(b"\0" * (length - len(node.data)))
        node.mtime = time.time()

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        node = self._handle(path, fh)
        node.durable_data = bytes(node.data)
        return 0

    def release(self, path, fh):
        self.handles.pop(fh, None)
        return 0

    def unlink(self, path):
        parent, name = self._parent(path)
        node = parent.entries.get(name)
        if node is None:
            raise FuseOSError(errno.ENOENT)
        if node.kind == "d":
            raise FuseOSError(errno.EISDIR)
        del parent.entries[name]
        parent.mtime = time.time()

    def rename(self, old, new):
        old_parent, old_name = self._parent(old)
        new_parent, new_name = self._parent(new)
        node = old_parent.entries.get(old_name)
        if node is None:
            raise FuseOSError(errno.ENOENT)
        there = new_parent.entries.get(new_name)
        if there is node:
            return
        if there is not None:
            if there.kind == "d" and node.kind != "d":
                raise FuseOSError(errno.EISDIR)
            if node.kind == "d" and there.kind != "d":
                raise FuseOSError(errno.ENOTDIR)
            if there.kind == "d" and there.entries:
                raise FuseOSError(errno.ENOTEMPTY)
        # A folder cannot move below itself.
        probe = new_parent
        parts = self._parts(new)[:-1]
        if node.kind == "d":
            walk = self.root
            for part in parts:
                if walk is node:
                    raise FuseOSError(errno.EINVAL)
                walk = walk.entries[part]
            if walk is node:
                raise FuseOSError(errno.EINVAL)
        del old_parent.entries[old_name]
        probe.entries[new_name] = node
        old_parent.mtime = new_parent.mtime = time.time()

    def symlink(self, target, source):
        parent, name = self._parent(target)
        if name in parent.entries:
            raise FuseOSError(errno.EEXIST)
        parent.entries[name] = Node("l", 0o777, target=source)

    def readlink(self, path):
        node = self._node(path)
        if node.kind != "l":
            raise FuseOSError(errno.EINVAL)
        return node.target

    def link(self, target, source):
        raise FuseOSError(errno.EPERM)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mount", required=True)
    parser.add_argument("--state", required=True)
    parser.add_argument("--link", action="append", default=[])
    parser.add_argument("--read-only-while")
    args = parser.parse_args()

    if os.path.exists(args.state):
        with open(args.state, "rb") as f:
            root = pickle.load(f)
    else:
        root = Node("d", 0o755)
        for link in args.link:
            name, target = link.split("=", 1)
            root.entries[name] = Node("l", 0o777, target=target)
        root.durable_entries = dict(root.entries)

    fs = DurableFs(root, args.read_only_while)
    # libfuse ends its loop on SIGTERM and unmounts; what is durable is written afterwards.
    FUSE(fs, args.mount, foreground=True, nothreads=True, fsname="durable_fs")
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    survived = power_cut(fs.root)
    temp = args.state + ".tmp"
    with open(temp, "wb") as f:
        pickle.dump(survived, f)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temp, args.state)
    print("cut", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
