"""Comparing a compiled function's argument errors with those of a Python function
of the same parameters."""
import pytest


def python_twin(qualname, params):
    """A Python function `def f(<params>)` reporting itself under `qualname`."""
    namespace = {}
    exec("def f({0}): return None".format(params), namespace)
    f = namespace["f"]
    f.__qualname__ = qualname
    return f


def assert_binds_like_python(function, qualname, params, shapes):
    """For every (args, kwargs) shape the twin refuses, `function` raises the same TypeError text."""
    twin = python_twin(qualname, params)
    for args, kwargs in shapes:
        try:
            twin(*args, **kwargs)
        except TypeError as e:
            with pytest.raises(TypeError) as got:
                function(*args, **kwargs)
            assert str(got.value) == str(e), (args, kwargs)
