"""The benchmark's modules import the black-box tests' harness, as bench/run lets them."""

import sys
from pathlib import Path

sys.path.append(str(Path(__file__).resolve().parent.parent / "tests"))
