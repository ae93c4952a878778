# shellcheck shell=bash
# The Winsock responder on UDP 9901 and the lobby server in the table's namespace: one row per
# datagram.
#   row NAME SETUP DATAGRAM LOBBY_EXIT
# SETUP: alone (one responder), or port_taken (a second responder starts while the first holds
#   9901, and must end cleanly with its flag cleared; the first then answers).
# DATAGRAM: what the lobby server sends (test_peers/lobby_server), or - : nothing.
# LOBBY_EXIT: the lobby server's exit status wanted: 0 the right answer from 9901, 1 no answer.
# Every row: the responder ends with its running flag cleared.
row probe      alone      probe 0
row other      alone      other 1
row short      alone      short 1
row empty      alone      empty 1
row long       alone      long  1
row none       alone      -     -
row port_taken port_taken probe 0
