# Reference symbols from Debian's python3-qrcode for the encoder comparison test.
# Reads the file named by its argument, one case per line: "<version> <level 0..3 as L,M,Q,H>
# <mask> <hex of the UTF-8 text>", and prints, per case, the modules as rows of 0 and 1 followed
# by an empty line.
import sys

import qrcode
from qrcode import constants

LEVELS = [constants.ERROR_CORRECT_L, constants.ERROR_CORRECT_M, constants.ERROR_CORRECT_Q,
          constants.ERROR_CORRECT_H]

with open(sys.argv[1], encoding="ascii") as cases:
    lines = cases.readlines()

for line in lines:
    version, level, mask, text = line.split(" ")
    code = qrcode.QRCode(version=int(version), error_correction=LEVELS[int(level)], border=0,
                         mask_pattern=int(mask))
    code.add_data(bytes.fromhex(text.strip()), optimize=0)
    code.make(fit=False)
    for row in code.get_matrix():
        sys.stdout.write("".join("1" if m else "0" for m in row) + "\n")
    sys.stdout.write("\n")
