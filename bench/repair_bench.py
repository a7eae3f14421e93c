#!/usr/bin/env python3
"""Times vellomir-repair against the work a repair cannot avoid and against other tools.

    bench/repair_bench.py BUILD_FOLDER [--members-mb 120] [--large-gb 1] [--documents 1000]
                          [--runs 3] [--levels]

1. Two large documents, laid out as LibreOffice writes them (data descriptors), with their index
   zeroed: the bench document (text and four pictures, --members-mb of members) and one with a
   104 MB content.xml and eight 5 MB pictures. zlib_baseline does the work a repair would do
   without knowing which members are sound (inflate every member, deflate it again at level 8);
   vellomir-repair repairs each, and the same document with content.xml cut at 90 % (its
   compressed data zeroed from there on, so that it must be completed and deflated again). Each
   is timed --runs times, the runs of all of them interleaved so that a load on the machine
   falls on each alike; the best counts, and the spread is shown. Targets: at most 0.5 x the
   zlib floor, and 0.8 x with content.xml cut. `zip -FF` and `7z x` + re-zip repair the bench
   document once, for comparison.
2. With --levels: the time and size of deflating that content.xml at each level, in pieces on
   every core as the packer does and as one zlib stream, to choose the packer's level.
3. A document of about 1 GB is repaired. Target: peak memory under 64 MB.
4. A run over many small documents. Target: the time per document does not grow as the log does.
"""
import argparse
import io
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

MIMETYPE = b'application/vnd.oasis.opendocument.spreadsheet'


class Unseekable(io.RawIOBase):
    """A file that cannot be repositioned, so zipfile writes data descriptors as LibreOffice does."""

    def __init__(self, f):
        self.f = f

    def writable(self):
        return True

    def write(self, b):
        return self.f.write(b)


def content_xml(megabytes, seed):
    rng = random.Random(seed)
    head = (b'<?xml version="1.0" encoding="UTF-8"?><office:document-content '
            b'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
            b'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
            b'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body>'
            b'<office:spreadsheet><table:table table:name="Sheet1">')
    rows = []
    size = len(head)
    while size < megabytes << 20:
        row = (b'<table:table-row><table:table-cell office:value-type="float" office:value="%d">'
               b'<text:p>%d</text:p></table:table-cell><table:table-cell><text:p>note %08x'
               b'</text:p></table:table-cell></table:table-row>'
               % (rng.randrange(10 ** 9), rng.randrange(10 ** 9), rng.getrandbits(32)))
        rows.append(row)
        size += len(row)
    return head + b''.join(rows) + b'</table:table></office:spreadsheet></office:body>' \
        b'</office:document-content>'


def make_document(path, text_mb, picture_mb, pictures):
    with open(path, 'wb') as f, zipfile.ZipFile(Unseekable(f), 'w') as z:
        z.writestr(zipfile.ZipInfo('mimetype'), MIMETYPE, zipfile.ZIP_STORED)
        z.writestr('content.xml', content_xml(text_mb, 1), zipfile.ZIP_DEFLATED)
        z.writestr('styles.xml', content_xml(1, 2), zipfile.ZIP_DEFLATED)
        for i in range(pictures):
            z.writestr(f'Pictures/picture{i}.png', os.urandom(picture_mb << 20), zipfile.ZIP_STORED)
        entries = [('/', MIMETYPE.decode()), ('content.xml', 'text/xml'), ('styles.xml', 'text/xml')]
        entries += [(f'Pictures/picture{i}.png', 'image/png') for i in range(pictures)]
        manifest = ('<?xml version="1.0" encoding="UTF-8"?>\n<manifest:manifest xmlns:manifest='
                    '"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0">' +
                    ''.join(f'<manifest:file-entry manifest:full-path="{path}" '
                            f'manifest:media-type="{kind}"/>' for path, kind in entries) +
                    '</manifest:manifest>')
        z.writestr('META-INF/manifest.xml', manifest.encode(), zipfile.ZIP_DEFLATED)


def zero_index(source, target):
    data = bytearray(open(source, 'rb').read())
    end = data.rfind(b'PK\x05\x06')
    directory = int.from_bytes(data[end + 16:end + 20], 'little')
    data[directory:] = bytes(len(data) - directory)
    open(target, 'wb').write(data)


def cut_member(source, damaged, target, name, fraction):
    """`damaged` with the compressed data of member `name` of `source` zeroed from `fraction` of
    their length on: the member decodes up to there and no further."""
    info = zipfile.ZipFile(source).getinfo(name)
    data = bytearray(open(damaged, 'rb').read())
    start = info.header_offset + 30 + int.from_bytes(data[info.header_offset + 26:
                                                          info.header_offset + 28], 'little') \
        + int.from_bytes(data[info.header_offset + 28:info.header_offset + 30], 'little')
    cut = start + int(info.compress_size * fraction)
    data[cut:start + info.compress_size] = bytes(start + info.compress_size - cut)
    open(target, 'wb').write(data)


def timed(command, cwd=None, with_processor=False, answer=''):
    """(seconds, peak resident MB, exit status) of a command run under /usr/bin/time -v, given
    `answer` on its standard input, and with `with_processor` the processor seconds of all its
    threads (user and system) too."""
    started = time.time()
    run = subprocess.run(['/usr/bin/time', '-v'] + command, cwd=cwd, capture_output=True,
                         text=True, input=answer)
    seconds = time.time() - started
    peak = re.search(r'Maximum resident set size \(kbytes\): (\d+)', run.stderr)
    result = seconds, (int(peak.group(1)) / 1024 if peak else float('nan')), run.returncode
    if not with_processor:
        return result
    processor = sum(float(m) for m in re.findall(r'(?:User|System) time \(seconds\): ([\d.]+)',
                                                    run.stderr))
    return result + (processor, run.stdout)


def members_of(path):
    try:
        with zipfile.ZipFile(path) as z:
            return sum(1 for i in z.infolist() if not i.is_dir())
    except Exception:
        return 0


def repair_once(build, work, label, damaged, *options):
    """(seconds, processor seconds, peak MB, members of the result) of one repair into a fresh
    folder."""
    out = tempfile.mkdtemp(prefix=label + '-', dir=work)
    seconds, peak, _, processor, _ = timed(
        [os.path.join(build, 'src', 'cli', 'vellomir-repair'), *options, '-o', out, damaged],
        with_processor=True)
    results = os.listdir(out)
    members = members_of(os.path.join(out, results[0])) if results else 0
    shutil.rmtree(out)
    return seconds, processor, peak, members


def zlib_floor(build, source):
    """The floor's own time of its work (reading the archive into memory left out) and the
    processor seconds of the whole program."""
    _, _, _, processor, output = timed([os.path.join(build, 'bench', 'zlib_baseline'), source],
                                       with_processor=True)
    return float(output.split()[0]), processor, float('nan'), '-'


def load():
    """The machine's load averages, which tell how far other work may have stretched the times."""
    one, five, _ = os.getloadavg()
    return f'load {one:.2f} (1 min), {five:.2f} (5 min), {os.cpu_count()} cores'


def spread(values):
    return f'{min(values):.2f}-{max(values):.2f}'


def compare_document(build, work, label, text_mb, picture_mb, pictures, runs, other_tools):
    source = os.path.join(work, f'{label}.ods')
    make_document(source, text_mb, picture_mb, pictures)
    damaged = os.path.join(work, f'{label}-index-zeroed.ods')
    zero_index(source, damaged)
    cut = os.path.join(work, f'{label}-content-cut.ods')
    cut_member(source, damaged, cut, 'content.xml', 0.9)
    size_mb = sum(i.file_size for i in zipfile.ZipFile(source).infolist()) / (1 << 20)
    print(f'== {label}: {text_mb} MB content.xml, {pictures} pictures of {picture_mb} MB stored, '
          f'{size_mb:.0f} MB of members ({os.path.getsize(source) >> 20} MB file), index zeroed; '
          f'best of {runs} interleaved runs (spread); {load()}')
    kinds = {
        'zlib alone (inflate + deflate 8)': lambda: zlib_floor(build, source),
        'vellomir-repair': lambda: repair_once(build, work, 'sound', damaged),
        'vellomir-repair --no-complete': lambda: repair_once(build, work, 'raw', damaged,
                                                             '--no-complete'),
        'vellomir-repair, content.xml cut at 90 %': lambda: repair_once(build, work, 'cut', cut),
    }
    results = {kind: [] for kind in kinds}
    for _ in range(runs):
        for kind, run in kinds.items():
            results[kind].append(run())
    # Seconds and processor seconds are each the best of the runs: a busy machine stretches
    # both, the first far more.
    rows = [(kind, min(r[0] for r in runs_of), spread([r[0] for r in runs_of]),
             min(r[1] for r in runs_of), max(r[2] for r in runs_of), runs_of[0][3])
            for kind, runs_of in results.items()]
    if other_tools and shutil.which('zip'):
        fixed = os.path.join(work, 'zip-ff.zip')
        # Without an end record zip asks whether the archive is a single-disk one; quiet, it
        # takes no for the answer and copies nothing.
        seconds, peak, _ = timed(['zip', '-FF', damaged, '--out', fixed], answer='y\n')
        rows.append(('zip -FF', seconds, '-', float('nan'), peak, members_of(fixed)))
        if os.path.exists(fixed):
            os.remove(fixed)
    if other_tools and shutil.which('7z') and shutil.which('zip'):
        extracted = os.path.join(work, '7z')
        seconds, peak, _ = timed(['7z', 'x', '-y', f'-o{extracted}', damaged])
        rezipped = os.path.join(work, '7z-rezip.zip')
        more, peak2, _ = timed(['zip', '-q', '-8', '-r', rezipped, '.'], cwd=extracted) \
            if os.path.isdir(extracted) else (0.0, float('nan'), 1)
        rows.append(('7z x + zip -8 -r', seconds + more, '-', float('nan'), max(peak, peak2),
                     members_of(rezipped)))
        shutil.rmtree(extracted, ignore_errors=True)
    print(f'{"tool":<44}{"seconds":>9}{"spread":>13}{"cpu s":>8}{"peak MB":>10}{"members":>9}')
    for name, seconds, runs_spread, processor, peak, members in rows:
        print(f'{name:<44}{seconds:>9.2f}{runs_spread:>13}{processor:>8.2f}{peak:>10.1f}'
              f'{members!s:>9}')
    floor, floor_processor = rows[0][1], rows[0][3]
    print(f'vellomir-repair / zlib floor = {rows[1][1] / floor:.2f} (target: at most 0.5); '
          f'content.xml cut at 90 %: {rows[3][1] / floor:.2f} (target: at most 0.8); '
          f'in processor seconds {rows[1][3] / floor_processor:.2f} and '
          f'{rows[3][3] / floor_processor:.2f}; {load()} at the end')
    for path in (source, damaged, cut):
        os.remove(path)


def compare_levels(build, work):
    """The packer's compressor on a 104 MB content.xml at each level, against one zlib stream."""
    content = os.path.join(work, 'content.xml')
    with open(content, 'wb') as f:
        f.write(content_xml(104, 1))
    run = subprocess.run([os.path.join(build, 'bench', 'deflate_levels'), content],
                         capture_output=True, text=True)
    print('== deflating a 104 MB content.xml, in pieces on every core and as one zlib stream')
    print(run.stdout, end='')
    os.remove(content)


def large_source(build, work, gigabytes):
    source = os.path.join(work, 'huge.ods')
    pictures = 8
    # The pictures alone fill the gigabytes, so that the file is at least that large.
    make_document(source, 40, max(1, -(-gigabytes * 1024 // pictures)), pictures)
    damaged = os.path.join(work, 'huge-cut.ods')
    with open(source, 'rb') as f, open(damaged, 'wb') as g:
        g.write(f.read(os.path.getsize(source) - 100))
    os.remove(source)
    out = os.path.join(work, 'huge-out')
    os.makedirs(out)
    seconds, peak, status = timed([os.path.join(build, 'src', 'cli', 'vellomir-repair'), '-o',
                                   out, damaged])
    print(f'== a {os.path.getsize(damaged) / (1 << 30):.2f} GiB source, cut short: {seconds:.1f} s, '
          f'peak memory {peak:.1f} MB (target: under 64 MB), exit {status}; {load()}')
    shutil.rmtree(out)
    os.remove(damaged)


def many_documents(build, work, count):
    folder = os.path.join(work, 'many')
    os.makedirs(folder)
    template = os.path.join(folder, 'template.ods')
    make_document(template, 1, 1, 1)
    paths = []
    for i in range(count):
        path = os.path.join(folder, f'doc{i:04d}.ods')
        shutil.copyfile(template, path)
        paths.append(path)
    out = os.path.join(work, 'many-out')
    os.makedirs(out)
    process = subprocess.Popen([os.path.join(build, 'src', 'cli', 'vellomir-repair'), '-o', out]
                               + paths, stdout=subprocess.PIPE, text=True)
    stamps = []
    for line in process.stdout:
        if line.startswith('Repaired file name : '):
            stamps.append(time.perf_counter())
    process.wait()
    tenth = max(1, len(stamps) // 10)
    first = (stamps[tenth] - stamps[0]) / tenth
    last = (stamps[-1] - stamps[-1 - tenth]) / tenth
    print(f'== {len(stamps)} small documents in one run: {first * 1000:.1f} ms per document in '
          f'the first tenth, {last * 1000:.1f} ms in the last (target: no growth); {load()}')


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('build')
    parser.add_argument('--members-mb', type=int, default=120)
    parser.add_argument('--large-gb', type=int, default=1)
    parser.add_argument('--documents', type=int, default=1000)
    parser.add_argument('--runs', type=int, default=3)
    parser.add_argument('--levels', action='store_true')
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix='vellomir-bench-')
    try:
        pictures = 4
        picture_mb = max(1, args.members_mb // 2 // pictures)
        compare_document(args.build, work, 'bench', args.members_mb - picture_mb * pictures,
                         picture_mb, pictures, args.runs, other_tools=True)
        compare_document(args.build, work, 'text-heavy', 104, 5, 8, args.runs, other_tools=False)
        if args.levels:
            compare_levels(args.build, work)
        if args.large_gb > 0:
            large_source(args.build, work, args.large_gb)
        if args.documents > 0:
            many_documents(args.build, work, args.documents)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
