# shellcheck shell=bash
# The WinINet query of the real service name, answered by the address service in the table's
# namespace: one row per reply.
#   row REPLY TEXT WAN_IP SKU
# REPLY: what the address service answers (test_peers/address_service), or none: no service.
# TEXT, WAN_IP, SKU: what the probe must print as text=, wan_ip= and sku= (@url: the query's URL;
# SKU_TOVEL is the text the lobby gets when no address was learnt).
row good          198.51.100.23                                 0xc6336417 198.51.100.23
row line_break    198.51.100.23                                 0xc6336417 198.51.100.23
row leading_zeros 10.1.2.3                                      0x0a010203 10.1.2.3
row garbage       'Not an IP address in the reply of: @url\n'   0x00000000 SKU_TOVEL
row long_body     198.51.100.23                                 0xc6336417 198.51.100.23
row none          'Failed to open: @url\n'                      0x00000000 SKU_TOVEL
