#!/usr/bin/env python3
"""Packs the web application's folder into a ZIP archive and writes it as a C++ source that
defines server::web::embedded_archive(). The archive is deterministic: entries in name order,
a fixed time stamp, no folder entries. Usage: embed_web_app.py FOLDER OUTPUT.cpp [OUTPUT.zip]"""
import io
import os
import sys
import zipfile

folder, output = sys.argv[1], sys.argv[2]
names = []
for root, dirs, files in os.walk(folder):
    dirs.sort()
    for name in files:
        names.append(os.path.relpath(os.path.join(root, name), folder).replace(os.sep, '/'))
names.sort()

packed = io.BytesIO()
with zipfile.ZipFile(packed, 'w', zipfile.ZIP_DEFLATED) as archive:
    for name in names:
        info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
        info.compress_type = zipfile.ZIP_DEFLATED
        info.external_attr = 0o644 << 16
        with open(os.path.join(folder, name), 'rb') as f:
            archive.writestr(info, f.read())
data = packed.getvalue()

lines = []
for i in range(0, len(data), 24):
    lines.append(','.join(str(b) for b in data[i:i + 24]) + ',')
source = ('// Generated from server/web by cmake/embed_web_app.py: do not edit.\n'
          '#include "web/web_app.h"\n\n'
          'namespace server::web {\n\nnamespace {\n'
          'alignas(8) const std::uint8_t archive_bytes[] = {\n' + '\n'.join(lines) + '\n};\n}  // namespace\n\n'
          'std::span<const std::uint8_t> embedded_archive() { return {archive_bytes, sizeof archive_bytes}; }\n\n'
          '}  // namespace server::web\n')
for path, content, mode in [(output, source, 'w')] + ([(sys.argv[3], data, 'wb')] if len(sys.argv) > 3 else []):
    previous = None
    if os.path.exists(path):
        with open(path, 'rb') as f:
            previous = f.read()
    encoded = content.encode() if mode == 'w' else content
    if previous != encoded:
        with open(path, 'wb') as f:
            f.write(encoded)
