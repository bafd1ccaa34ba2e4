"""Random networks solved, updated in place and solved again by each solver (random_networks.py):
no solve may return an error within its tolerance over values that are no load flow."""

import pytest
from random_networks import trial

# Per solver, seeds whose networks cover every element family, vector group, flexible law, join
# style, disconnect and in-place update the generator makes, most of whose solves converge, and a
# few that met false successes: a disconnected earth, a constant-current load's free star point,
# loads on earthed nodes, a floating centre-tap secondary, a regulator on a dead island.
SEEDS = {
    "newton": [33, 40, 602, 628, 680, 1006, 1297, 1622, 1703, 3305, 3381, 3653, 4145, 4282, 4417, 5574, 6726,
               7089, 7804, 7893, 8362, 10313, 11127, 11428, 12020, 15191, 16908, 17003, 18699, 19579, 19978, 20250,
               21494, 21584, 22552, 23291, 23600, 24421, 25201, 26767, 28940],
    "goldstein": [33, 40, 160, 239, 261, 680, 1006, 1570, 2219, 3305, 3381, 4145, 4282, 4717, 6364, 7043, 8699,
                  9022, 9103, 10044, 10139, 11812, 12020, 13322, 13426, 13470, 13979, 15191, 17003, 17615, 19537,
                  19978, 20250, 20398, 20617, 22552, 22893, 23045, 24421, 24686, 25648, 26579],
    "backward_forward": [985, 1217, 2333, 2587, 3218, 4066, 4351, 4868, 4962, 6176, 7177, 7277, 9146, 9647,
                         10554, 10971, 10973, 11339, 11397, 11461, 13877, 18110, 18199, 18251, 18821, 20869,
                         23208, 23472, 23535, 23546, 24049, 24299, 27728, 28135, 28314],
}


@pytest.mark.parametrize("kind", SEEDS)
def test_no_false_success(cy, kind):
    failures, converged = [], 0
    for seed in SEEDS[kind]:
        found, _, outcomes = trial(cy, seed, kind)
        failures += found
        converged += sum(outcome == "converged" for outcome, _ in outcomes)
    if failures:
        pytest.fail("\n".join(failures), pytrace=False)
    # Else the check ran on too few solves to mean anything.
    assert converged >= 2 * len(SEEDS[kind]), f"{kind}: only {converged} solves converged"


# 20 kV networks whose windings step down to 230 V, at loose tolerances: seeds where run-away star
# points and islands behind the windings came back converged while their parts' bounds were lifted by
# every ratio in the network.
MV_SEEDS = [48, 72, 85, 97, 130, 171, 182, 198, 240, 263, 284, 291, 351, 380, 411, 416, 466, 585, 728, 770, 779]


@pytest.mark.parametrize("kind", ["newton", "goldstein"])
def test_no_false_success_behind_windings_at_loose_tolerances(cy, kind):
    failures, converged = [], 0
    for seed in MV_SEEDS:
        for tolerance in (1e-1, 1e-2):
            found, _, outcomes = trial(cy, seed, kind, tolerance=tolerance, level=50.0)
            failures += found
            converged += sum(outcome == "converged" for outcome, _ in outcomes)
    if failures:
        pytest.fail("\n".join(failures), pytrace=False)
    assert converged >= 10, f"{kind}: only {converged} solves converged"


# Per solver, seeds where one element is disconnected and joined again: wholly (by its own joins or
# its partners', once or after a second disconnect) for every element family, in part (some ports
# back, the element then taking no part), or disconnected again. Each network is the seed's own, so
# a re-joined element left out of the solve, or one joined in part still drawing current, shows.
REJOIN_SEEDS = {
    "newton": [4, 10, 13, 14, 17, 23, 33, 53, 66, 108, 138, 201, 229, 239, 242, 246, 266, 326, 379, 438, 468, 518,
               520, 616, 629, 747, 795, 884, 1041],
    "goldstein": [4, 10, 13, 14, 17, 23, 33, 53, 66, 108, 138, 201, 229, 239, 242, 246, 266, 326, 379, 438, 468,
                  518, 520, 616, 721, 747, 795, 884, 1041],
    "backward_forward": [10, 13, 24, 35, 47, 53, 55, 81, 104, 137, 244, 246, 248, 259, 269, 318, 359, 379, 437, 481,
                         530, 531, 605, 640, 662, 799, 874, 1125],
}


@pytest.mark.parametrize("kind", REJOIN_SEEDS)
def test_no_false_success_after_joining_again(cy, kind):
    failures, converged = [], 0
    for seed in REJOIN_SEEDS[kind]:
        found, _, outcomes = trial(cy, seed, kind, rejoins=True)
        failures += found
        converged += sum(outcome == "converged" for outcome, _ in outcomes)
    if failures:
        pytest.fail("\n".join(failures), pytrace=False)
    assert converged >= 2 * len(REJOIN_SEEDS[kind]), f"{kind}: only {converged} solves converged"
