#!/usr/bin/env python3
"""Writes tests/data/scheduler/flow_match_goldens.json from diffusers'
FlowMatchEulerDiscreteScheduler: for a table of step counts and static shifts
(1000 training timesteps, no dynamic shifting), the sigmas (n + 1 values,
ending in 0) and the timesteps (n values) that set_timesteps(n) produces, as
float32 values written with nine significant digits (enough to read back the
same float32).

Rerun (needs no download, only the packages):
  python3 -m venv /tmp/sched-ref && /tmp/sched-ref/bin/pip install torch diffusers numpy
  /tmp/sched-ref/bin/python scripts/make_scheduler_goldens.py
"""

import json
import os

import diffusers
import numpy as np
import torch
from diffusers import FlowMatchEulerDiscreteScheduler

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "scheduler")

STEPS = [1, 2, 3, 4, 8, 9, 20, 28, 50]
SHIFTS = [1.0, 1.5, 2.0, 2.5, 3.0]


def f32(values):
    return [float("%.9g" % np.float32(v)) for v in values]


def main():
    cases = []
    for shift in SHIFTS:
        for n in STEPS:
            scheduler = FlowMatchEulerDiscreteScheduler(num_train_timesteps=1000, shift=shift,
                                                        use_dynamic_shifting=False)
            scheduler.set_timesteps(n)
            sigmas = scheduler.sigmas.to(torch.float32).numpy()
            timesteps = scheduler.timesteps.to(torch.float32).numpy()
            cases.append({"steps": n, "shift": shift, "sigmas": f32(sigmas), "timesteps": f32(timesteps)})
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "flow_match_goldens.json"), "w") as f:
        json.dump({"_generated_by": "diffusers %s, torch %s" % (diffusers.__version__, torch.__version__),
                   "num_train_timesteps": 1000, "cases": cases}, f)


if __name__ == "__main__":
    main()
