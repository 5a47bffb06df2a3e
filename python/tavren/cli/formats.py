"""tavren formats: the audio containers and audio codecs of the FFmpeg
libraries this build decodes (no image, video-only or subtitle formats),
each container with the file extensions it is known by, as text or JSON."""

import json

from .. import _tavren
from .common import EXIT_OK


def cmd_formats(args):
    formats = _tavren.decoder_formats()
    if args.json:
        print(json.dumps(formats, indent=2, ensure_ascii=False))
        return EXIT_OK
    containers, codecs = formats["containers"], formats["codecs"]
    width = max((len(c["name"]) for c in containers + codecs), default=0)
    print(f"Audio containers ({len(containers)}), with the file extensions they are known by "
          "(raw streams without a header have none):")
    for c in containers:
        extensions = " ".join(c["extensions"])
        print(f"  {c['name']:<{width}}  {c['description']}" + (f"  ({extensions})"
                                                             if extensions else ""))
    print()
    print(f"Audio codecs ({len(codecs)}):")
    for c in codecs:
        print(f"  {c['name']:<{width}}  {c['description']}")
    return EXIT_OK
