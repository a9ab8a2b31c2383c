#!/usr/bin/env python3
"""Writes the engine's message descriptors as one FileDescriptorSet.

LiveKit's Python wheel carries each .proto file of its engine only as the
serialized FileDescriptorProto inside a generated `*_pb2.py` module. protoc
can compile C++ from those descriptors (--descriptor_set_in), so nothing of
LiveKit's needs to be kept in this repository. Reads the modules with `ast`
(never imports or runs them) and needs no protobuf runtime.

    descriptors.py PROTO_DIR OUT.pb     writes the set
    descriptors.py --names PROTO_DIR    prints the .proto names, one a line

The files and their package are renamed on the way (livekit.proto becomes
nerla_livekit.engine, room.proto nerla_livekit/room.proto): the host process
shares Debian's libprotobuf with whatever else it loads, and two libraries
registering the same file or message names there end the process. Names do
not travel on the wire; field numbers and types stay as they are.
"""
import ast
import os
import sys


def serialized_file(path):
    with open(path, "rb") as f:
        tree = ast.parse(f.read(), filename=path)
    for node in ast.walk(tree):
        if (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)
                and node.func.attr == "AddSerializedFile" and len(node.args) == 1
                and isinstance(node.args[0], ast.Constant)
                and isinstance(node.args[0].value, bytes)):
            return node.args[0].value
    raise SystemExit(f"{path}: no serialized descriptor found")


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def read_varint(data, pos):
    shift = 0
    value = 0
    while True:
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        if not b & 0x80:
            return value, pos
        shift += 7


def file_name(descriptor):
    # FileDescriptorProto.name is field 1, a length-delimited string; the
    # generator writes it first.
    if not descriptor or descriptor[0] != 0x0A:
        raise SystemExit("descriptor does not start with its file name")
    length, pos = read_varint(descriptor, 1)
    return descriptor[pos:pos + length].decode()


OLD_PACKAGE = "livekit.proto"
NEW_PACKAGE = "nerla_livekit.engine"
FOLDER = "nerla_livekit/"


def fields(data):
    """(number, wire type, raw bytes of the whole field, payload) of each field."""
    pos = 0
    while pos < len(data):
        start = pos
        key, pos = read_varint(data, pos)
        number, wire = key >> 3, key & 7
        if wire == 0:
            _, pos = read_varint(data, pos)
            payload = None
        elif wire == 1:
            pos += 8
            payload = None
        elif wire == 2:
            length, pos = read_varint(data, pos)
            payload = data[pos:pos + length]
            pos += length
        elif wire == 5:
            pos += 4
            payload = None
        else:
            raise SystemExit(f"unexpected wire type {wire} in a descriptor")
        yield number, wire, data[start:pos], payload


def field_bytes(number, payload):
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def rename_type(name):
    prefix = "." + OLD_PACKAGE + "."
    if name.startswith(prefix):
        return "." + NEW_PACKAGE + "." + name[len(prefix):]
    return name


# Which length-delimited fields hold a nested message (by its kind) or a name
# to rewrite, per message kind of descriptor.proto.
SCHEMA = {
    "file": {4: "message", 5: None, 6: "service", 7: "field"},
    "message": {2: "field", 3: "message", 6: "field"},
    "field": {},
    "service": {2: "method"},
    "method": {},
}
NAMES = {
    "file": {1: lambda n: FOLDER + n, 2: lambda n: NEW_PACKAGE if n == OLD_PACKAGE else n,
             3: lambda n: FOLDER + n},
    "field": {2: rename_type, 6: rename_type},
    "method": {2: rename_type, 3: rename_type},
}


def rewrite(data, kind):
    out = bytearray()
    for number, wire, raw, payload in fields(data):
        if wire == 2 and number in NAMES.get(kind, {}):
            out += field_bytes(number, NAMES[kind][number](payload.decode()).encode())
        elif wire == 2 and SCHEMA[kind].get(number):
            out += field_bytes(number, rewrite(payload, SCHEMA[kind][number]))
        else:
            out += raw
    return bytes(out)


def modules(proto_dir):
    names = sorted(n for n in os.listdir(proto_dir) if n.endswith("_pb2.py"))
    if not names:
        raise SystemExit(f"{proto_dir}: no *_pb2.py modules")
    return [rewrite(serialized_file(os.path.join(proto_dir, n)), "file") for n in names]


def main(argv):
    if len(argv) == 3 and argv[1] == "--names":
        for d in modules(argv[2]):
            print(file_name(d))
        return 0
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    out = bytearray()
    for d in modules(argv[1]):
        # FileDescriptorSet.file is field 1: tag 0x0A, length, bytes.
        out += b"\x0a" + varint(len(d)) + d
    tmp = argv[2] + ".tmp"
    with open(tmp, "wb") as f:
        f.write(out)
    os.replace(tmp, argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
