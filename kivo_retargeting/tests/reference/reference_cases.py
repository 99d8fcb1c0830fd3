"""Runs the test program's RetargetingReference.WriteCases and loads what it
wrote: generated hand models, configurations, keypoints, joint vectors and the
library's results for them. Then has the program compute the same on cases
this module makes itself: both hand generations' robot models and
configurations as published (hand1_robot.py, hand2_robot.py) with settings
varied, human-like keypoints (human_keypoints.py) and joint vectors at, next
to and between the joint bounds."""
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "testing", "python"))
from kivo_reference_cases import write_and_load  # noqa: E402
import hand1_robot  # noqa: E402
import hand2_robot  # noqa: E402
from human_keypoints import human_hand  # noqa: E402
from topo_reference import KinematicTree  # noqa: E402

CONFIG_KEYS = ("side", "palm_link", "link2_links", "pip_links", "dip_links", "tip_links", "topo")


def joint_vectors(rng, limits):
    """Joint vectors: every joint at its lower bound, at its upper bound, each
    at a random one of them, 1e-9 inside a bound, and uniform within."""
    lo, hi = np.array([a for a, _ in limits]), np.array([b for _, b in limits])
    pick = rng.random(len(lo)) < 0.5
    at = np.where(pick, lo, hi)
    inside = np.where(pick, lo + 1e-9, hi - 1e-9)
    return [lo, hi, at, inside, rng.uniform(lo, hi), rng.uniform(lo, hi)]


def own_cases(rng):
    cases = []
    for robot in (hand1_robot, hand2_robot):
        for side in ("right", "left"):
            urdf = robot.urdf(side)
            limits = KinematicTree(urdf, side).joint_limits
            for n, q in enumerate(joint_vectors(rng, limits)):
                config = {key: value for key, value in robot.config(side).items() if key in CONFIG_KEYS}
                topo = dict(config["topo"])
                if n % 3 == 1:
                    topo.update(thumb_free=False, robot_keypoint_backoff_m=0.004)
                elif n % 3 == 2:
                    topo.update(thumb_rel_skip_proximal=0, thumb_rel_off_rad=2.0, lambda_smooth=1.5)
                reference = rng.uniform([a for a, _ in limits], [b for _, b in limits])
                human = np.array(human_hand(int(rng.integers(200)), rng, side == "right")).reshape(21, 3)
                cases.append(dict(config, topo=topo, urdf=urdf, human=human.tolist(), q=q.tolist(),
                                  reference=reference.tolist()))
    return cases


def load_cases(program, work):
    cases = write_and_load(program, work, "retargeting_cases.json", "KIVO_RETARGETING_REFERENCE_OUT",
                           "RetargetingReference.WriteCases")
    if not cases:
        raise RuntimeError("no cases written")
    own = own_cases(np.random.default_rng(13103))
    computed = write_and_load(program, work, "retargeting_script_cases.json", "KIVO_RETARGETING_REFERENCE_OUT",
                              "RetargetingReference.ComputesScriptCases", inputs=own,
                              input_env="KIVO_RETARGETING_REFERENCE_IN")
    for case, result in zip(own, computed, strict=True):
        case.update(result)
        case["own"] = True
    return cases + own
