"""help() explains every class, method and property of the module and of the host classes."""

import inspect

import lumo_native_step
import lumo_step


def undocumented(cls, method_text, constructor=True):
    missing = [] if (cls.__doc__ or "").strip() else [cls.__name__]
    for name, member in vars(cls).items():
        if name.startswith("_") and not (constructor and name == "__init__"):
            continue
        if isinstance(member, property):
            text = member.__doc__ or ""
        elif callable(member) or isinstance(member, (classmethod, staticmethod)):
            text = method_text(inspect.getattr_static(cls, name).__doc__ or "")
        else:
            continue
        if not text.strip():
            missing.append(f"{cls.__name__}.{name}")
    return missing


def pybind_description(doc):
    # pybind11 opens a method's doc with its signature line; the description follows.
    return "\n".join(doc.strip().splitlines()[1:])


def test_every_class_method_and_property_of_the_module_is_documented():
    classes = [c for c in vars(lumo_native_step).values() if inspect.isclass(c)]
    assert classes
    missing = [m for cls in classes for m in undocumented(cls, pybind_description)]
    missing += [name for name, f in vars(lumo_native_step).items()
                if inspect.isbuiltin(f) and not pybind_description(f.__doc__ or "").strip()]
    assert missing == []


def test_the_host_classes_are_documented():
    # A Python class's docstring describes its constructor's arguments.
    for cls in (lumo_step.InferenceState, lumo_step.CandidateState):
        assert undocumented(cls, lambda doc: doc, constructor=False) == []
