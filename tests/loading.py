"""Loading a built module in a fresh interpreter, where its first import happens."""
import os
import subprocess
import sys
import textwrap

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_python(code):
    """Runs code in a fresh interpreter with the host and the built modules importable."""
    prelude = textwrap.dedent(f"""
        import sys
        sys.path[:0] = [{os.path.join(REPO, 'host')!r}, {os.path.join(REPO, 'tests')!r}]
        import conftest
    """)
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, cwd=REPO, timeout=120)


def load_fails_like(module, setup, statement, not_attempted):
    """After `setup`, importing `module` fails with the error that `statement` raises
    on its own, leaves no module behind and never imports `not_attempted` (a module
    name, or None)."""
    result = run_python(setup + "\n" + textwrap.dedent(f"""
        def attempt(body):
            try:
                body()
            except BaseException as e:
                return type(e).__name__, str(e)
        later = {not_attempted!r}
        assert later is None or later not in sys.modules
        expected = attempt(lambda: exec({statement!r}, {{}}))
        got = attempt(lambda: __import__({module!r}))
        assert expected is not None and got == expected, (got, expected)
        assert {module!r} not in sys.modules
        assert later is None or later not in sys.modules, later
        print('same', got[0])
    """))
    assert result.returncode == 0, result.stderr
    assert "same" in result.stdout


def loads_without_sending(module):
    """Importing `module` sends no HTTP request and calls no platform API."""
    result = run_python(f"""
        import requests
        def refuse(*args, **kwargs):
            raise AssertionError('sent at load')
        requests.get = requests.post = requests.delete = requests.request = refuse
        import integrations.crudhub
        integrations.crudhub.make_request = refuse
        import {module}
        print('loaded')
    """)
    assert result.returncode == 0, result.stderr
    assert "loaded" in result.stdout
