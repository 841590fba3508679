#pragma once
// The standard's deblocking tables and line filter in Python, shared by the
// edge and the picture oracles of the deblocking tests.

inline constexpr const char *kDeblockOracleCommon = R"(
import sys
ALPHA = [0] * 16 + [4,4,5,6,7,8,9,10,12,13,15,17,20,22,25,28,32,36,40,45,50,56,63,71,80,90,101,113,127,144,162,182,203,226,255,255]
BETA = [0] * 16 + [2,2,2,3,3,3,3,4,4,4,6,6,7,7,8,8,9,9,10,10,11,11,12,12,13,13,14,14,15,15,16,16,17,17,18,18]
TC0 = [[0] * 17 + list(map(int, row.split())) for row in (
    "0 0 0 0 0 0 1 1 1 1 1 1 1 1 1 1 2 2 2 2 3 3 3 4 4 4 5 6 6 7 8 9 10 11 13",
    "0 0 0 0 1 1 1 1 1 1 1 1 1 1 2 2 2 2 3 3 3 4 4 5 5 6 7 8 8 10 11 12 13 15 17",
    "1 1 1 1 1 1 1 1 1 1 2 2 2 2 3 3 3 4 4 4 5 6 6 7 8 9 10 11 13 14 16 18 20 23 25")]
def clip3(a, b, c): return a if c < a else b if c > b else c
def line(s, bs, chroma, ia, ib):
    p = [s[3], s[2], s[1], s[0]]; q = [s[4], s[5], s[6], s[7]]
    alpha, beta = ALPHA[ia], BETA[ib]
    if bs == 0 or not (abs(p[0] - q[0]) < alpha and abs(p[1] - p[0]) < beta and abs(q[1] - q[0]) < beta):
        return s
    P, Q = p[:], q[:]
    ap = abs(p[2] - p[0]) < beta; aq = abs(q[2] - q[0]) < beta
    if bs < 4:
        tc0 = TC0[bs - 1][ia]
        tc = tc0 + 1 if chroma else tc0 + ap + aq
        d = clip3(-tc, tc, (((q[0] - p[0]) << 2) + (p[1] - q[1]) + 4) >> 3)
        P[0] = clip3(0, 255, p[0] + d); Q[0] = clip3(0, 255, q[0] - d)
        if not chroma and ap: P[1] = p[1] + clip3(-tc0, tc0, (p[2] + ((p[0] + q[0] + 1) >> 1) - (p[1] << 1)) >> 1)
        if not chroma and aq: Q[1] = q[1] + clip3(-tc0, tc0, (q[2] + ((p[0] + q[0] + 1) >> 1) - (q[1] << 1)) >> 1)
    else:
        small = abs(p[0] - q[0]) < ((alpha >> 2) + 2)
        if not chroma and ap and small:
            P[0] = (p[2] + 2 * p[1] + 2 * p[0] + 2 * q[0] + q[1] + 4) >> 3
            P[1] = (p[2] + p[1] + p[0] + q[0] + 2) >> 2
            P[2] = (2 * p[3] + 3 * p[2] + p[1] + p[0] + q[0] + 4) >> 3
        else:
            P[0] = (2 * p[1] + p[0] + q[1] + 2) >> 2
        if not chroma and aq and small:
            Q[0] = (p[1] + 2 * p[0] + 2 * q[0] + 2 * q[1] + q[2] + 4) >> 3
            Q[1] = (p[0] + q[0] + q[1] + q[2] + 2) >> 2
            Q[2] = (2 * q[3] + 3 * q[2] + q[1] + q[0] + p[0] + 4) >> 3
        else:
            Q[0] = (2 * q[1] + q[0] + p[1] + 2) >> 2
    return [P[3], P[2], P[1], P[0], Q[0], Q[1], Q[2], Q[3]]
)";
