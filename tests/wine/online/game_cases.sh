# shellcheck shell=bash
# The game on the player's PC behind a home router (run_in_game.sh): one row per set-up.
#   row NAME 'ROUTER' LAN PLAYER MAPPED_BY LOBBY KEEP
# ROUTER: the router's set-up (router_up's arguments, test_peers/router/miniupnpd_env.sh).
# LAN: what else is on the router's LAN: - nothing; permanent_only_box (in the daemon's place, a
#   box that takes only lease 0: the game's own request first, then lease 0, both ports in the
#   box's record, and the doctor says ready on the same box); busy_lan (six other devices answer
#   every search first and twice each, so the game's own search reads only theirs: the mapping
#   comes through the search for the gateway by name, and the doctor says ready on the same LAN).
# PLAYER: show (the 2 key opens the window, whose first showing starts the address query and
#   ticks both options), or demo (also three screenshots, an address typed and Connect).
# MAPPED_BY: upnp (listed by upnpc too) or pcp (the mapping log says PCP).
# LOBBY: - ; from_internet (the lobby's probe sent from the internet side to the router's address,
#   UDP 9901, is answered by the hosting game's responder; 9901 forwarded and listed); on_lan
#   (the probe from the router to the PC).
# KEEP: - ; renewed (a router granting 40 s: still forwarded 100 s after the mapping); restart
#   (the router restarts with its rules gone: forwarded again within 150 s). These rows wait up
#   to 150 s of real time after the mapping.
# Every row: the external address learnt through the router, the host's local address passed
# through, the game's thread held at most 6.5 s, the same address again not mapped again, and
# the mapping in the router's forwarding rules.
row v1                  'v1'                                                    -                  show upnp -             -
row v2_only             'v2'                                                    -                  show upnp -             -
row pcp_only            'v1 upnp=no natpmp=yes'                                 -                  show pcp  -             -
row permanent_only      'v1 upnp=no natpmp=no'                                  permanent_only_box show upnp -             -
row probe_from_internet 'v1'                                                    -                  show upnp from_internet -
row busy_lan            'v1'                                                    busy_lan           show upnp -             -
row pcp_short_lease     'v1 upnp=no natpmp=yes min_lifetime=20 max_lifetime=40' -                  show pcp  -             renewed
row pcp_restart         'v1 upnp=no natpmp=yes'                                 -                  show pcp  -             restart
row v1_restart          'v1'                                                    -                  show upnp -             restart
# The demo's (scripts/demo_in_game.sh), not a test: what a player sees, screenshots kept.
row demo                'v1'                                                    -                  demo upnp on_lan        -
