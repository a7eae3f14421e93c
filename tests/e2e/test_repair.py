"""End to end: LibreOffice-written spreadsheets are damaged, repaired with vellomir-repair, and
opened by LibreOffice, which must open every result without asking to repair it and show, per
sheet, exactly the rows of the source that lie wholly before the damage. Rows given back from
behind the damage, in sheets named "<sheet> (after damage)" or in sheets that begin behind it,
must hold no cell that differs from the source's. Spreadsheets saved with a password come back
equal when sound, and with the password their rows up to the damage.

    VELLOMIR_REPAIR=build/src/cli/vellomir-repair python3 tests/e2e/test_repair.py

Exits with 77 (CTest's "skipped") when LibreOffice or its Python bridge is missing.
"""
import csv
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import documents  # noqa: E402
import office  # noqa: E402

TOOL = os.environ.get('VELLOMIR_REPAIR', 'vellomir-repair')
CACHE = os.environ.get('VELLOMIR_E2E_CACHE') or os.path.join(tempfile.gettempdir(),
                                                              'vellomir-e2e-documents')
DAMAGE = ['trunc10', 'trunc50', 'trunc90', 'zero4k', 'cd-zeroed']
# Damage to local headers that the index, or the header's shape, makes good: every row comes back.
HEADER_DAMAGE = ['lhsig-content.xml', 'lhsig-content.xml-cut', 'nameflip-content.xml',
                 'nameflip-styles.xml-cut']
# Damage inside a large content.xml, behind which rows are given back.
DAMAGE_INSIDE = ['zero4k', 'rand512', 'bitflip3', 'lost1m']
# Of them, those that flipping bits back puts right.
FLIPPED_BITS = ['bitflip3']
AFTER_DAMAGE = ' (after damage)'


def source_specs():
    return {
        'small': ([('Sheet1', 200)], None),
        'large': ([('Sheet1', 100000)], None),
        'multi': ([('First', 40), ('Second', 400), ('Third', 15), ('Fourth', 1200)], None),
        'picture': ([('Sheet1', 60)], documents.png(320, 240, 5)),
    }


def run_repair(test, data, folder, file_name, options=()):
    """Writes `data` as folder/file_name and repairs it into folder/out. Checks that the tool
    succeeded, left the source as it was and wrote one result; returns (its path, the log)."""
    damaged = os.path.join(folder, file_name)
    with open(damaged, 'wb') as f:
        f.write(data)
    out = os.path.join(folder, 'out')
    os.makedirs(out)
    run = subprocess.run([TOOL, *options, '-o', out, damaged], capture_output=True, text=True,
                         timeout=600)
    with open(damaged, 'rb') as f:
        test.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(data).digest(),
                         'the damaged source was changed')
    test.assertEqual(os.listdir(out), [f'REC_{file_name}'], run.stdout + run.stderr)
    result = os.path.join(out, f'REC_{file_name}')
    # A result without the sheets' content.xml (or the encrypted package that holds it) is saved
    # but counts as not repaired.
    with zipfile.ZipFile(result) as z:
        names = z.namelist()
    repaired = 'content.xml' in names or 'encrypted-package' in names
    test.assertEqual(run.returncode, 0 if repaired else 1, run.stdout + run.stderr)
    return result, run.stdout


def trimmed(lines):
    """CSV lines without their trailing empty fields."""
    return [line.rstrip(',') for line in lines]


def shown(sheets):
    """The sheets that show rows: an empty sheet and a missing one look the same to a user."""
    return [(name, lines) for name, lines in sheets if any(lines)]


def cells(line):
    return next(csv.reader([line])) if line else []


class AfterDamage:
    """How the rows given back from behind the damage compare with the source's rows: a row is
    right when one source row holds each of its non-empty cells in the same column (a lost cell
    is shown empty); it is whole when it also lost none."""

    def __init__(self, source_sheets):
        self.rows = [cells(line) for _, lines in source_sheets for line in lines]
        self.holding = {}
        for number, row in enumerate(self.rows):
            for column, value in enumerate(row):
                self.holding.setdefault((column, value), set()).add(number)
        self.whole = self.with_lost_cells = self.cells_back = self.cells_lost = 0
        self.wrong = []

    def add(self, line):
        row = cells(line)
        kept = [(column, value) for column, value in enumerate(row) if value != '']
        if not kept:
            return
        candidates = set.intersection(*(self.holding.get(cell, set()) for cell in kept))
        if not candidates:
            self.wrong.append(line)
            return
        width = len(self.rows[min(candidates)])
        lost = width - len(kept)
        self.cells_back += len(kept)
        self.cells_lost += lost
        if lost == 0:
            self.whole += 1
        else:
            self.with_lost_cells += 1


class RepairWithLibreOffice(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sources = documents.make_documents(CACHE, source_specs())
        cls.office = office.Office()
        cls.originals = {}
        for name, path in cls.sources.items():
            mode, sheets, errors = cls.office.open(path)
            assert mode == 'plain', (name, errors)
            cls.originals[name] = sheets
        cls.work = tempfile.mkdtemp(prefix='vellomir-e2e-')

    @classmethod
    def tearDownClass(cls):
        cls.office.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def repair(self, name, kind, *options):
        """Damages the source, repairs it; returns (damaged bytes, result path)."""
        source = self.sources[name]
        with open(source, 'rb') as f:
            data = documents.damaged(f.read(), kind, source)
        case = tempfile.mkdtemp(prefix=f'{name}.{kind}.', dir=self.work)
        result, _ = run_repair(self, data, case, f'{name}.{kind}.ods', options)
        return data, result

    def check_container(self, result):
        with zipfile.ZipFile(result) as z:
            self.assertIsNone(z.testzip())
            first = z.infolist()[0]
            self.assertEqual(first.filename, 'mimetype')
            self.assertEqual(first.compress_type, zipfile.ZIP_STORED)
            self.assertEqual(first.extra, b'')

    def expected_sheets(self, name, data):
        """The source's sheets as far as they lie wholly before the damage."""
        content, damage = documents.decoded_prefix_length(self.sources[name], data)
        original = dict(self.originals[name])
        expected = []
        for sheet, rows, _ in documents.rows_before(content, damage):
            expected.append((sheet, original[sheet][:rows]))
        return expected

    def check_sheets(self, name, data, sheets):
        """The sheets before the damage show exactly their rows before it; the rows from behind
        it are tallied. Returns the tally."""
        content, damage = documents.decoded_prefix_length(self.sources[name], data)
        original = dict(self.originals[name])
        tally = AfterDamage(self.originals[name])
        in_place = []
        for sheet, lines in sheets:
            if sheet.endswith(AFTER_DAMAGE):
                for line in lines:
                    tally.add(line)
            else:
                in_place.append((sheet, lines))
        begun = {sheet: started for sheet, _, started in documents.rows_before(content, damage)}
        # A sheet that begins behind the damage keeps its rows in their places.
        before = []
        for sheet, lines in in_place:
            if begun.get(sheet, True):
                before.append((sheet, lines))
                continue
            self.assertLessEqual(len(lines), len(original[sheet]), sheet)
            for line, source in zip(lines, original[sheet]):
                for value, expected in zip(cells(line), cells(source)):
                    if value != '':
                        self.assertEqual(value, expected, sheet)
        self.assertEqual(shown(before), shown(self.expected_sheets(name, data)))
        self.assertEqual(tally.wrong[:5], [])
        return tally

    def test_every_result_opens_and_shows_the_rows_before_the_damage(self):
        for name in self.sources:
            for kind in DAMAGE:
                with self.subTest(document=name, damage=kind):
                    data, result = self.repair(name, kind)
                    self.check_container(result)
                    mode, sheets, errors = self.office.open(result)
                    self.assertEqual(mode, 'plain', errors)
                    if kind == 'cd-zeroed':
                        self.assertEqual(sheets, self.originals[name])
                    else:
                        self.check_sheets(name, data, sheets)

    def test_rows_behind_damage_inside_a_large_content_are_the_sources(self):
        for kind in DAMAGE_INSIDE:
            with self.subTest(damage=kind):
                data, result = self.repair('large', kind)
                mode, sheets, errors = self.office.open(result)
                self.assertEqual(mode, 'plain', errors)
                if kind in FLIPPED_BITS:
                    # Flipped back, the bits give content.xml's recorded CRC-32: it is the
                    # source's, byte for byte, and every row is in its place.
                    with zipfile.ZipFile(result) as z, zipfile.ZipFile(self.sources['large']) as s:
                        self.assertEqual(z.read('content.xml'), s.read('content.xml'))
                    self.assertEqual(sheets, self.originals['large'])
                    print(f'large.{kind}: every row back in its place', file=sys.stderr)
                    continue
                tally = self.check_sheets('large', data, sheets)
                content, damage = documents.decoded_prefix_length(self.sources['large'], data)
                behind = len(self.originals['large'][0][1]) - documents.rows_before(
                    content, damage)[0][1]
                back = tally.whole + tally.with_lost_cells
                print(f'large.{kind}: {behind} rows behind the damage; back {back} '
                      f'({tally.whole} whole, {tally.with_lost_cells} with lost cells); cells '
                      f'back {tally.cells_back} of {3 * behind}; wrong {len(tally.wrong)}',
                      file=sys.stderr)
                # Each kind of damage leaves most rows behind it to go on with; a fifth of them
                # coming back is far below what each gives, and far above what stopping gives.
                self.assertGreaterEqual(back, behind // 5)

    def test_damaged_local_headers_give_every_row_back(self):
        # A styles.xml whose name is no longer UTF-8 and that no index names is left out: the
        # document opens without it, with every row.
        for name in ('small', 'multi', 'picture'):
            for kind in HEADER_DAMAGE:
                with self.subTest(document=name, damage=kind):
                    _, result = self.repair(name, kind)
                    self.check_container(result)
                    with zipfile.ZipFile(result) as z:
                        names = z.namelist()
                    self.assertIn('content.xml', names)
                    self.assertEqual('styles.xml' in names, kind != 'nameflip-styles.xml-cut')
                    mode, sheets, errors = self.office.open(result)
                    self.assertEqual(mode, 'plain', errors)
                    self.assertEqual(sheets, self.originals[name])

    def test_without_completion_a_cut_content_is_left_as_salvaged(self):
        # The salvage alone: content.xml holds what could be decoded, and no office program
        # opens it; the completion step is what brings the rows back.
        data, result = self.repair('large', 'trunc50', '--no-complete')
        with zipfile.ZipFile(result) as z:
            content = z.read('content.xml')
        original, damage = documents.decoded_prefix_length(self.sources['large'], data)
        self.assertGreater(len(content), damage // 2)
        self.assertEqual(content[:damage], original[:damage])
        mode, _, _ = self.office.open(result)
        self.assertNotEqual(mode, 'plain')


class RepairProtectedWithLibreOffice(unittest.TestCase):
    """Spreadsheets LibreOffice saved with a password, in both its layouts: every part encrypted
    on its own (ODF 1.3) and the whole package in one encrypted member (its default)."""
    PASSWORD = 's\u00e9same 42'
    LAYOUTS = {'parts': True, 'package': False}  # layout -> every part encrypted on its own
    DAMAGE = ['zero4k', 'random1k', 'flip']

    @classmethod
    def setUpClass(cls):
        try:
            import cryptography  # noqa: F401  (the test decrypts to tell where damage begins)
        except ImportError:
            raise unittest.SkipTest('python3-cryptography is not installed')
        source = documents.make_documents(CACHE, {'protected': ([('Sheet1', 20000)], None)})
        cls.office = office.Office()
        cls.work = tempfile.mkdtemp(prefix='vellomir-e2e-protected-')
        cls.sources = {}
        cls.originals = {}
        for layout, every_part in cls.LAYOUTS.items():
            path = os.path.join(cls.work, f'protected-{layout}.ods')
            cls.office.save_with_password(source['protected'], path, cls.PASSWORD, every_part)
            mode, sheets, errors = cls.office.open(path, cls.PASSWORD)
            assert mode == 'plain', (layout, errors)
            cls.sources[layout] = path
            cls.originals[layout] = sheets
        cls.password_file = os.path.join(cls.work, 'password.txt')
        with open(cls.password_file, 'w', encoding='utf-8') as f:
            f.write(cls.PASSWORD + '\n')
        cls.figures = []

    @classmethod
    def tearDownClass(cls):
        cls.office.close()
        shutil.rmtree(cls.work, ignore_errors=True)
        for figure in cls.figures:
            sys.stderr.write(figure + '\n')

    def encrypted_member(self, layout):
        return 'content.xml' if self.LAYOUTS[layout] else 'encrypted-package'

    def repair(self, layout, data, *options):
        """Repairs the bytes `data`; returns (result path, log)."""
        case = tempfile.mkdtemp(prefix=f'{layout}.', dir=self.work)
        return run_repair(self, data, case, 'Locked.ods', options)

    @staticmethod
    def files(path):
        with zipfile.ZipFile(path) as z:
            return {i.filename: z.read(i.filename) for i in z.infolist() if not i.is_dir()}

    def test_a_sound_document_comes_back_equal_and_opens_with_the_password(self):
        for layout, source in self.sources.items():
            with self.subTest(layout=layout):
                with open(source, 'rb') as f:
                    result, log = self.repair(layout, f.read())
                self.assertNotIn('Completing damaged parts', log)
                self.assertEqual(self.files(result), self.files(source))
                mode, sheets, errors = self.office.open(result, self.PASSWORD)
                self.assertEqual(mode, 'plain', errors)
                self.assertEqual(sheets, self.originals[layout])

    def test_damaged_encrypted_content_comes_back_with_the_password(self):
        for layout, source in self.sources.items():
            member = self.encrypted_member(layout)
            with open(source, 'rb') as f:
                data = f.read()
            for kind in self.DAMAGE:
                with self.subTest(layout=layout, damage=kind):
                    broken = documents.damaged(data, kind, source, member)
                    content, damage = documents.protected_decoded_prefix_length(
                        source, broken, self.PASSWORD)
                    ((sheet, expected_rows, _),) = documents.rows_before(content, damage)
                    result, log = self.repair(layout, broken, '--password-file',
                                              self.password_file)
                    if kind == 'flip' and layout == 'package':
                        # The cipher passes the flipped bit on to one bit of the deflated package,
                        # which, as the salt and the initialisation vector of the save fall, may
                        # only turn one letter of content.xml into another: no check sees that, and
                        # the package itself is what is completed.
                        self.assertTrue('Part completed : content.xml\n' in log or
                                        'Part completed : encrypted-package\n' in log, log)
                    else:
                        self.assertIn('Part completed : content.xml\n', log)
                    mode, sheets, errors = self.office.open(result, self.PASSWORD)
                    self.assertEqual(mode, 'plain', errors)
                    ((name, rows),) = [s for s in sheets if any(s[1])]
                    original = dict(self.originals[layout])[name]
                    self.assertGreater(expected_rows, 0)
                    # A row after the damage may hold a cell further right than any of the
                    # source's (random bytes decode into other cells), and the sheet's CSV then
                    # gives every line more empty fields: they are not compared.
                    self.assertEqual(trimmed(rows[:expected_rows]),
                                     trimmed(original[:expected_rows]))
                    if kind == 'zero4k':
                        # Zero bytes are no cipher text: the part ends where they begin.
                        self.assertEqual(len(rows), expected_rows)
                    else:
                        # Random or flipped cipher text decrypts to random bytes, which the
                        # inflater may decode into a few more rows before it breaks off.
                        self.assertGreaterEqual(len(rows), expected_rows)
                    same = 0
                    while same < min(len(rows), len(original)) and rows[same] == original[same]:
                        same += 1
                    self.figures.append(
                        f'{layout} {kind}: {len(rows)} of {len(original)} rows back with the '
                        f'password ({same} equal to the original, {expected_rows} wholly before '
                        'the damage)')

    def test_without_the_right_password_the_encrypted_parts_are_kept(self):
        for layout, source in self.sources.items():
            member = self.encrypted_member(layout)
            with open(source, 'rb') as f:
                broken = documents.damaged(f.read(), 'zero4k', source, member)
            start, end = documents.member_data_range(source, member)
            wrong = os.path.join(self.work, 'wrong.txt')
            with open(wrong, 'w', encoding='utf-8') as f:
                f.write('sesame 42\n')
            for options, line in (((), 'Password needed : '),
                                  (('--password-file', wrong), 'Wrong password : ')):
                with self.subTest(layout=layout, line=line):
                    result, log = self.repair(layout, broken, *options)
                    self.assertIn(f'Part kept encrypted : {member}\n{line}', log)
                    self.assertEqual(self.files(result)[member], broken[start:end])

    def test_a_file_cut_before_its_manifest_keeps_the_encrypted_parts(self):
        for layout, source in self.sources.items():
            member = self.encrypted_member(layout)
            with open(source, 'rb') as f:
                data = f.read()
            start, end = documents.member_data_range(source, member)
            cut = data[:(start + end) // 2]
            with self.subTest(layout=layout):
                result, log = self.repair(layout, cut, '--password-file', self.password_file)
                self.assertIn(f'Part kept encrypted : {member}\n', log)
                self.assertIn('Key parameters lost with the manifest : ', log)
                files = self.files(result)
                self.assertNotIn('META-INF/manifest.xml', files)
                self.assertEqual(files[member], cut[start:])


def recovered_line(log):
    """(counted, expected) of the log's "Cells recovered : " or "Paragraphs recovered : " line."""
    import re
    found = re.findall(r'^(?:Cells|Paragraphs) recovered : (\d+) of (\d+)$', log, re.M)
    return tuple(int(n) for n in found[0]) if len(found) == 1 else None


class RecoveredFiguresWithLibreOffice(unittest.TestCase):
    """The tool counts cells (and a text document's paragraphs) as LibreOffice's own statistics
    count them: on a sound document the figure equals the statistic in its meta.xml, and on a
    repaired one it equals the statistic LibreOffice writes when it saves the result."""

    @classmethod
    def setUpClass(cls):
        specs = {name: (documents.flat_document(sheets, picture), 'ods')
                 for name, (sheets, picture) in source_specs().items() if name != 'large'}
        specs['varied'] = (documents.varied_spreadsheet(600), 'ods')
        specs['letter'] = (documents.text_document(120), 'odt')
        cls.sources = documents.convert_documents(CACHE, specs)
        cls.office = office.Office()
        cls.work = tempfile.mkdtemp(prefix='vellomir-e2e-figures-')

    @classmethod
    def tearDownClass(cls):
        cls.office.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def unit(self, path):
        return ('cell-count', 'calc8') if path.endswith('.ods') else ('paragraph-count', 'writer8')

    def repair(self, path, name):
        """Repairs `path`; returns (counted, expected) of its log and the result."""
        out = tempfile.mkdtemp(prefix=name + '.', dir=self.work)
        run = subprocess.run([TOOL, '-o', out, path], capture_output=True, text=True, timeout=600)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        results = os.listdir(out)
        self.assertEqual(len(results), 1, results)
        return recovered_line(run.stdout), os.path.join(out, results[0])

    def test_a_sound_documents_figure_is_its_own_statistic(self):
        for name, path in self.sources.items():
            with self.subTest(document=name):
                figure, _ = self.unit(path)
                expected = documents.statistic(path, figure)
                self.assertIsNotNone(expected)
                # Only the end tags of the content are cut away: the completion gives back all of
                # it, and the figure is the whole document's.
                cut = os.path.join(self.work, f'{name}.end-cut.{path.rsplit(".", 1)[1]}')
                documents.content_cut_at_its_end(path, cut)
                line, _ = self.repair(cut, name)
                self.assertEqual(line, (expected, expected))

    def test_a_repaired_documents_figure_is_what_libreoffice_counts_in_it(self):
        for name, path in self.sources.items():
            with self.subTest(document=name):
                figure, filter_name = self.unit(path)
                # 256 zero bytes in the middle of content.xml's compressed data: the rows or
                # paragraphs before them come back, the parts around content.xml stay.
                with open(path, 'rb') as f:
                    data = documents.damaged(f.read(), 'zero256', path)
                damaged = os.path.join(self.work, f'{name}.zero256.{path.rsplit(".", 1)[1]}')
                with open(damaged, 'wb') as f:
                    f.write(data)
                line, result = self.repair(damaged, name)
                self.assertIsNotNone(line)
                counted, expected = line
                self.assertEqual(expected, documents.statistic(path, figure))
                self.assertLess(counted, expected)
                saved = result + '.saved'
                self.assertIsNone(self.office.save_as(result, saved, filter_name))
                self.assertEqual(counted, documents.statistic(saved, figure))


if __name__ == '__main__':
    if not office.have_libreoffice():
        print('LibreOffice with its Python bridge (python3-uno) is not installed: skipped')
        sys.exit(77)
    unittest.main()
