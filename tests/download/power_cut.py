"""What a power cut at any moment would leave of a download, replayed from the
record of the client's file operations that the tracer (tools/fstrace) writes.

The model is the strict one that a file system promises, and no more: bytes
written to a file are surely on disk only once the file is synced after them
(a file that grew keeps its new size only as far as it was synced); a name
made, renamed or removed in a directory surely is (or is gone) only once that
directory is synced, and until then either the old or the new entry may be
found; a rename from one directory to another happens whole or not at all,
and is sure once either directory is synced (file systems journal it as one
step); a directory made is there only while its own name is. Whatever may
have reached the disk may also be found: a rename not yet synced can show its
new name over bytes that are not on disk.

After every event of the record, every state a cut there may leave is judged
against what must hold at the end of a download:

- a name in the incoming directory (other than the temporary names of a move
  across file systems) holds the whole file, every byte of it on disk;
- once the client has saved the download's record (the record renamed into
  place and its directory synced), a cut finds the whole file in the incoming
  directory under its name, or else the record, whole, with every byte it
  claims on disk where the next start looks for it (its part file, or for the
  parts the join took, the joined file).

The check reports each broken rule once, with the event after which a cut
breaks it."""

import os

from part_records import PART, gaps_in_record

DIR = "dir"


class Inode:
    def __init__(self, size=0, synced=True):
        self.size = size
        self.synced_size = size if synced else 0
        self.dirty = []  # [start, end) written since the last sync

    def touch(self, start, end):
        if end > start:
            self.dirty.append((start, end))

    def sync(self):
        self.dirty = []
        self.synced_size = self.size

    def intact(self, start, end):
        """Whether the bytes [start, end) would be there after a cut now."""
        if end > self.synced_size:
            return False
        return all(b <= start or a >= end for a, b in self.dirty)

    def whole(self, size):
        return self.size == size and self.intact(0, size)


class Directory:
    def __init__(self, durable):
        self.current = {}
        self.durable = {} if durable is None else durable
        self.preexisting = durable is not None

    def see(self, name, value):
        """An entry found in use that the record never showed being made: it
        was there, on disk, before the record began."""
        if name not in self.current and self.preexisting and name not in self.durable:
            self.durable[name] = value
        self.current.setdefault(name, value)


def claimed_ranges(record_bytes, size):
    """The byte ranges a record says are there: the file less its gaps."""
    out, at = [], 0
    for start, end in gaps_in_record(record_bytes):
        if start > at:
            out.append((at, start))
        at = max(at, end)
    if at < size:
        out.append((at, size))
    return out


class Model:
    def __init__(self, roots):
        """roots: the directories the record covers, there on disk before it."""
        self.roots = [r.rstrip("/") for r in roots]
        self.inodes = {}
        self.dirs = {r: Directory({}) for r in self.roots}
        # Renames between two directories that neither has synced since.
        self.pending = []

    def root_of(self, path):
        for r in self.roots:
            if path == r or path.startswith(r + "/"):
                return r
        return None

    def dir(self, path):
        """The directory at path; one never seen made is taken as there before."""
        if path not in self.dirs:
            parent, name = os.path.split(path)
            if self.root_of(path) and path not in self.roots:
                self.dir(parent).see(name, DIR)
            self.dirs[path] = Directory({})
        return self.dirs[path]

    def inode(self, ino):
        if ino not in self.inodes:
            self.inodes[ino] = Inode()
        return self.inodes[ino]

    def apply(self, event):
        op, args = event[1], event[2:]
        if op == "open":
            ino, created, truncated, is_dir, size, path = (args[1], args[2] == "1", args[3] == "1", args[4] == "1",
                                                           int(args[5]), args[6])
            parent, name = os.path.split(path)
            if ino == "-":
                return
            if is_dir:
                self.dir(path.rstrip("/"))
                return
            if created:
                self.inodes[ino] = Inode(0, synced=False)
                self.dir(parent).current[name] = ino
                return
            self.dir(parent).see(name, ino)
            if ino not in self.inodes:
                # There before the record began, all of it on disk.
                self.inodes[ino] = Inode(size)
            node = self.inodes[ino]
            if truncated:
                node.touch(0, max(node.size, 1))
                node.size = 0
        elif op in ("write", "copy"):
            node = self.inode(args[0])
            start, length = int(args[1]), int(args[2])
            node.touch(start, start + length)
            node.size = max(node.size, start + length)
        elif op == "trunc":
            node = self.inode(args[0])
            length = int(args[1])
            node.touch(min(length, node.size), max(length, node.size))
            node.size = length
        elif op == "fsync":
            ino, is_dir, path = args[0], args[1] == "1", args[2]
            if is_dir:
                folder = path.rstrip("/")
                d = self.dir(folder)
                d.durable = dict(d.current)
                for rename in [r for r in self.pending if folder in (r[0], r[2])]:
                    self.pending.remove(rename)
                    source, name, target, new_name, moved = rename
                    if self.dirs[source].durable.get(name) == moved:
                        del self.dirs[source].durable[name]
                    self.dirs[target].durable[new_name] = moved
            else:
                self.inode(ino).sync()
        elif op == "rename":
            ino, source, target = args
            s_parent, s_name = os.path.split(source)
            t_parent, t_name = os.path.split(target)
            self.dir(s_parent).see(s_name, ino)
            self.dir(s_parent).current.pop(s_name, None)
            self.dir(t_parent).current[t_name] = ino
            if s_parent != t_parent:
                self.pending.append((s_parent, s_name, t_parent, t_name, ino))
        elif op == "unlink":
            parent, name = os.path.split(args[1])
            self.dir(parent).see(name, args[0])
            self.dir(parent).current.pop(name, None)
        elif op == "mkdir":
            parent, name = os.path.split(args[0])
            self.dir(parent).current[name] = DIR
            self.dirs[args[0]] = Directory(None)
        elif op == "rmdir":
            parent, name = os.path.split(args[0])
            self.dir(parent).current.pop(name, None)

    def worlds(self):
        """The ways the pending renames between directories may have gone:
        each a map (directory, name) -> what a cut leaves there."""
        out = [{}]
        for source, name, target, new_name, moved in self.pending[-8:]:
            out = [dict(w, **{repr((source, name)): None, repr((target, new_name)): moved}) for w in out] + \
                  [dict(w, **{repr((source, name)): moved, repr((target, new_name)): None}) for w in out]
        return out

    def possible(self, path, world=None):
        """What a cut now may leave at path (in a world of worlds()): a set of
        inode ids, DIR and None (nothing there)."""
        root = self.root_of(path)
        if root is None:
            return {None}
        if path == root:
            return {DIR}
        folder, may_miss = root, False
        parts = os.path.relpath(path, root).split("/")
        for i, part in enumerate(parts):
            d = self.dirs.get(folder)
            key = repr((folder, part))
            if world and key in world:
                values = {world[key]}
            else:
                values = {d.durable.get(part), d.current.get(part)} if d else {None}
            if may_miss:
                values.add(None)
            if i == len(parts) - 1:
                return values
            if DIR not in values:
                return {None}
            may_miss = any(v != DIR for v in values)
            folder = os.path.join(folder, part)
        return {None}

    def possible_names(self, directory):
        """Every name a cut may leave in the directory."""
        if DIR not in self.possible(directory) or directory not in self.dirs:
            return set()
        d = self.dirs[directory]
        return set(d.durable) | set(d.current)

    def sure(self, path, world=None):
        """The one inode a cut surely leaves at path, or None."""
        values = self.possible(path, world)
        if len(values) != 1:
            return None
        value = next(iter(values))
        return value if value not in (None, DIR) else None


class DownloadEnd:
    """The rules for one download: its name and size, where its record and
    data live (a directory of parts, or one data file numbered n), and the
    temp and incoming directories."""

    def __init__(self, name, size, temp, incoming, number=None):
        self.name, self.size, self.temp, self.incoming, self.number = name, size, temp, incoming, number

    def record_path(self):
        if self.number is None:
            return os.path.join(self.temp, self.name, "1.part.met")
        return os.path.join(self.temp, "%d.part.met" % self.number)

    def finished_names(self):
        return [self.name] + ["%d_%s" % (i, self.name) for i in range(2, 100)]

    def complete(self, model, world):
        """Whether a cut now surely leaves the whole file in incoming."""
        for name in self.finished_names():
            ino = model.sure(os.path.join(self.incoming, name), world)
            if ino and model.inodes[ino].whole(self.size):
                return True
        return False

    def partial_in_incoming(self, model):
        out = []
        for name in model.possible_names(self.incoming):
            if name.endswith(".moving"):
                continue
            for ino in model.possible(os.path.join(self.incoming, name)) - {None, DIR}:
                if not model.inodes[ino].whole(self.size):
                    out.append(name)
        return out

    def sources(self, model, world, k):
        """Where the next start may read part k from, each as (inode or None,
        offset of the whole file's first byte in that file): every one must
        hold the part's claimed bytes."""
        if self.number is not None:
            return [(ino, 0) for ino in model.possible(os.path.join(self.temp, "%d.part" % self.number), world)]
        folder = os.path.join(self.temp, self.name)
        own = model.possible(os.path.join(folder, "1.%d.part" % (k + 1)), world)
        out = [(ino, k * PART) for ino in own if ino is not None]
        if k == 0 or None not in own:
            return out
        # Its own file may be gone: then it is in the joined file, as long as
        # the files of the parts between may be gone too (the join deletes them
        # in order; one surely left before it makes the next start stop there).
        for j in range(1, k):
            if None not in model.possible(os.path.join(folder, "1.%d.part" % (j + 1)), world):
                return out + [(None, 0)]
        return out + [(ino, 0) for ino in model.possible(os.path.join(folder, "1.1.part"), world)]

    def claims_on_disk(self, model, world, claimed):
        """The first claimed range not surely on disk, or None."""
        for start, end in claimed:
            at = start
            while at < end:
                k = at // PART
                to = min(end, (k + 1) * PART)
                for ino, base in self.sources(model, world, k):
                    if ino in (None, DIR) or not model.inodes[ino].intact(at - base, to - base):
                        return (at, to)
                at = to
        return None


def read_trace(path):
    events = []
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split(" ")
            if len(fields) >= 2 and fields[0].isdigit():
                events.append(fields)
    events.sort(key=lambda e: int(e[0]))
    return events


def check(trace_path, roots, end):
    """Every cut point of the record judged; returns the broken rules (empty
    when every cut leaves the download sound) and the number of cuts judged."""
    model = Model(roots)
    problems = {}
    saved = False  # the client has saved the record once
    renamed = False
    claims = {}  # inode of a record -> the ranges it claims
    cuts = 0
    record_path = end.record_path()
    for event in read_trace(trace_path):
        op = event[1]
        if op == "rename" and event[4] == record_path:
            renamed = True
            copy = "%s.%s" % (trace_path, event[0])
            if os.path.exists(copy):
                with open(copy, "rb") as f:
                    claims[event[2]] = claimed_ranges(f.read(), end.size)
        model.apply(event)
        if op == "fsync" and renamed and event[4].rstrip("/") == os.path.dirname(record_path):
            saved = True
        cuts += 1
        where = "after event %s (%s)" % (event[0], " ".join(event[1:]))
        for name in end.partial_in_incoming(model):
            problems.setdefault("partial:" + name, "a cut %s may leave %s in incoming not whole" % (where, name))
        if not saved:
            continue
        for world in model.worlds():
            if end.complete(model, world):
                continue
            for record in model.possible(record_path, world):
                if record is None or record == DIR:
                    problems.setdefault("lost", "a cut %s may leave neither the file in incoming nor its record"
                                        % where)
                elif record not in claims or not model.inodes[record].whole(model.inodes[record].size):
                    problems.setdefault("lost", "a cut %s may leave a record not whole and no file in incoming"
                                        % where)
                else:
                    missing = end.claims_on_disk(model, world, claims[record])
                    if missing:
                        problems.setdefault("claim", "a cut %s may leave a record that claims bytes %d-%d, which "
                                            "are not surely on disk" % (where, missing[0], missing[1]))
    return sorted(problems.values()), cuts
