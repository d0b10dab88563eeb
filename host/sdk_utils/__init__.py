"""The connector developer's command line: console helpers and messages.

The command line's back end, `sdk_utils.run`, is a compiled module of this package.
"""
