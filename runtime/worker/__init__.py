"""Murlo's transcription worker.

Started by the desktop application from its resource directory as
``python3 -E -s -B -m worker.main`` with the resource directory as the working
directory. It speaks the worker line protocol on its standard input and
output: one ready line first, then one result (after any progress events) for
every command. It ends when its parent-liveness descriptor reaches end of
file, when its standard input ends, or on SIGTERM.
"""
