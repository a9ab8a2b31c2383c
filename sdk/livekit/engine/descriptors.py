#!/usr/bin/env python3
"""Writes the engine's message descriptors as one FileDescriptorSet.

LiveKit's Python wheel carries each .proto file of its engine only as the
serialized FileDescriptorProto inside a generated `*_pb2.py` module. protoc
can compile C++ from those descriptors (--descriptor_set_in), so nothing of
LiveKit's needs to be kept in this repository. Reads the modules with `ast`
(never imports or runs them) and needs no protobuf runtime.

    descriptors.py PROTO_DIR OUT.pb     writes the set
    descriptors.py --names PROTO_DIR    prints the .proto names, one a line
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


def modules(proto_dir):
    names = sorted(n for n in os.listdir(proto_dir) if n.endswith("_pb2.py"))
    if not names:
        raise SystemExit(f"{proto_dir}: no *_pb2.py modules")
    return [serialized_file(os.path.join(proto_dir, n)) for n in names]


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
