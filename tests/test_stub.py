"""The type stub describes the module as it is: same classes, members, bases and arguments."""

import ast
import inspect
import re
from pathlib import Path

import lumo_native_step

STUB = Path(__file__).resolve().parent.parent / "python" / "lumo_native_step.pyi"


def stub_classes():
    tree = ast.parse(STUB.read_text())
    classes = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members = {}
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    members[item.name] = item
            classes[node.name] = (node, members)
    return classes


def native_classes():
    return {name: cls for name, cls in vars(lumo_native_step).items() if inspect.isclass(cls)}


def own_members(cls):
    return {name for name in vars(cls) if not name.startswith("_")} | (
        {"__init__"} if "__init__" in vars(cls) else set())


def test_stub_lists_every_class_with_its_base():
    stub = stub_classes()
    assert set(stub) == set(native_classes())
    for name, cls in native_classes().items():
        node, _ = stub[name]
        stub_bases = [base.id for base in node.bases]
        native_bases = [base.__name__ for base in cls.__bases__ if base.__module__ == "lumo_native_step"]
        assert stub_bases == native_bases, name


def test_stub_members_match_each_class():
    stub = stub_classes()
    for name, cls in native_classes().items():
        _, members = stub[name]
        assert set(members) == own_members(cls), name


def signature_parameters(cls, member):
    """Parameter names from pybind11's signature line; unnamed arguments show as argN."""
    first = (getattr(cls, member).__doc__ or "").strip().splitlines()[0]
    return re.findall(r"(?:\(|, )(\w+): ", first)


def test_stub_arguments_match_the_bindings():
    stub = stub_classes()
    for name, cls in native_classes().items():
        _, members = stub[name]
        for member, node in members.items():
            where = f"{name}.{member}"
            if any(isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list):
                assert isinstance(getattr(cls, member), property), where
                continue
            args = node.args
            stub_names = [a.arg for a in args.posonlyargs + args.args]
            native_names = signature_parameters(cls, member)
            assert len(stub_names) == len(native_names), where
            unnamed = [n for n in native_names[1:] if re.fullmatch(r"arg\d+", n)]
            if unnamed:
                # Arguments without a keyword name can only be passed by position.
                assert len(unnamed) == len(native_names) - 1, where
                assert len(args.posonlyargs) == len(stub_names), where
            else:
                assert stub_names == native_names and not args.posonlyargs, where
