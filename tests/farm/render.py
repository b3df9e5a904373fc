#!/usr/bin/python3
"""Renders a device dictionary (a Jinja2 template extending a device type) to the device
YAML lava-run takes: render.py DICTIONARY SEARCHPATH... > device.yaml"""
import sys

import jinja2
import yaml

env = jinja2.Environment(loader=jinja2.FileSystemLoader(sys.argv[2:]), undefined=jinja2.StrictUndefined,
                         trim_blocks=True, autoescape=False)
with open(sys.argv[1]) as f:
    text = env.from_string(f.read()).render()
yaml.safe_load(text)  # refuse to hand lava-run something that is not YAML
sys.stdout.write(text)
