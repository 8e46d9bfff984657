"""The HPACK conformance stories in tests/data/hpack/: one directory per encoder, one JSON file per story.

Each story is a sequence of header blocks that share one compression context
and must be decoded in order; a case may carry the table size the decoder
advertised before it ("header_table_size").
"""

from __future__ import annotations

import glob
import json
import os
from dataclasses import dataclass
from typing import Optional

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def default_directory() -> str:
    return os.environ.get("WIRL_HPACK_STORIES") or os.path.join(REPO_ROOT, "tests", "data", "hpack")


@dataclass
class Story:
    name: str  # "encoder/story_NN"
    blocks: list[bytes]
    table_sizes: list[Optional[int]]  # per block, the advertised size if the case names one
    is_response: bool  # its blocks carry :status rather than :method

    @property
    def wire_bytes(self) -> int:
        return sum(len(b) for b in self.blocks)


def load(directory: str, limit_per_encoder: Optional[int] = None) -> list[Story]:
    stories = []
    for encoder in sorted(os.listdir(directory)):
        files = sorted(glob.glob(os.path.join(directory, encoder, "story_*.json")))
        if limit_per_encoder is not None:
            files = files[:limit_per_encoder]
        for path in files:
            with open(path) as f:
                cases = json.load(f)["cases"]
            if not cases:
                continue
            first_names = [name for field in cases[0]["headers"] for name in field]
            stories.append(
                Story(
                    name=f"{encoder}/{os.path.splitext(os.path.basename(path))[0]}",
                    blocks=[bytes.fromhex(case["wire"]) for case in cases],
                    table_sizes=[case.get("header_table_size") for case in cases],
                    is_response=":status" in first_names,
                )
            )
    return stories
