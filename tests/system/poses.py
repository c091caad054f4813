"""Rotations of poses [x, y, z, rx, ry, rz] as the sensor states them:
R = Rz(rz) * Ry(ry) * Rx(rx), degrees."""

import math


def rotation(rx, ry, rz):
    """R as rows (a 3 x 3 list)."""
    a, b, c = (math.radians(v) for v in (rx, ry, rz))
    ca, sa, cb, sb, cc, sc = math.cos(a), math.sin(a), math.cos(b), math.sin(b), math.cos(c), math.sin(c)
    return [[cc * cb, cc * sb * sa - sc * ca, cc * sb * ca + sc * sa],
            [sc * cb, sc * sb * sa + cc * ca, sc * sb * ca - cc * sa],
            [-sb, cb * sa, cb * ca]]
