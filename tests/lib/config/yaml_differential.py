"""The configuration loader's YAML parser against PyYAML's safe loader
(Debian's python3-yaml, the pure-Python one that yaml.safe_load uses) on the
corpus in tests/data/yaml: good/ holds well-formed files, bad/ malformed
ones. Both readers must accept every good file and refuse every bad one, and
on a good file read the same top-level keys with the same values, as the
daemon takes them: a scalar as its text (YAML 1.1 numbers and booleans as
written), a null as absent, a list with its elements, a map as a map.

Environment (set by CTest):
  QUORVEL_YAML_DUMP    the yaml_dump program (our parser, one JSON line a file)
  QUORVEL_YAML_CORPUS  the corpus directory

Known differences kept out of the corpus: files tagged !!binary, !!set,
!!omap, !!pairs or !!timestamp (refused by our parser), a map merged into
itself, and %YAML directives of versions other than 1.1 and 1.2 (refused by
our parser), and unknown % directives.
"""

import json
import os
import subprocess
import unittest

import yaml

CORE = "tag:yaml.org,2002:"


class Written(str):
    """A number, boolean or date as the file wrote it."""


class Loader(yaml.SafeLoader):
    """The safe loader, with numbers, booleans and dates kept as written
    (after the safe loader has checked them)."""


def _keep_written(tag):
    construct = yaml.SafeLoader.yaml_constructors[CORE + tag]

    def keep(loader, node):
        construct(loader, node)
        return Written(node.value)
    return keep


for _tag in ("int", "float", "bool", "timestamp"):
    Loader.add_constructor(CORE + _tag, _keep_written(_tag))


def ascii_lower(text):
    return "".join(c.lower() if "A" <= c <= "Z" else c for c in text)


def pyyaml_values(data):
    """{key: view} of the top level as PyYAML reads it, keys lower-cased
    with the later of two equal keys winning; raises on a malformed file."""
    loader = Loader(data)
    try:
        root = loader.get_single_node()
        if root is None:
            return {}
        document = loader.construct_document(root)
        if document is None:
            return {}
        if not isinstance(document, dict):
            raise ValueError("the top level is not a map")
        # The root's pairs in order, its merge keys resolved in place by the
        # construction above.
        values = {}
        for key_node, value_node in root.value:
            value = loader.construct_object(value_node, deep=True)
            values[ascii_lower(key_node.value)] = view(value)
        return values
    finally:
        loader.dispose()


def view(value):
    """A value read by PyYAML, as the daemon takes it."""
    if value is None:
        return None
    if isinstance(value, str):
        return ("text", str(value))
    if isinstance(value, list):
        return ("list", [element_view(v) for v in value])
    if isinstance(value, dict):
        return ("table",)
    raise TypeError(f"unexpected {type(value).__name__}: {value!r}")


def element_view(value):
    if value is None:
        return ("null",)
    if isinstance(value, (list, dict)):
        return (view(value)[0],)
    return view(value)


def our_view(value):
    """A value as yaml_dump printed it, the same way."""
    kind = value["kind"]
    if kind == "null":
        return None
    if kind in ("text", "number", "boolean"):
        return ("text", value["text"])
    if kind == "list":
        return ("list", [our_element_view(v) for v in value["items"]])
    return ("table",)


def our_element_view(value):
    if value["kind"] == "null":
        return ("null",)
    if value["kind"] in ("list", "table"):
        return (value["kind"],)
    return our_view(value)


def corpus(kind):
    directory = os.path.join(os.environ["QUORVEL_YAML_CORPUS"], kind)
    return sorted(os.path.join(directory, name) for name in os.listdir(directory)
                  if name.endswith((".yaml", ".yml")))


def ours(paths):
    """{path: our parser's reading} for the files, in one run."""
    result = subprocess.run([os.environ["QUORVEL_YAML_DUMP"], *paths], capture_output=True,
                            check=True)
    lines = result.stdout.decode().splitlines()
    if len(lines) != len(paths):
        raise AssertionError(f"yaml_dump printed {len(lines)} lines for {len(paths)} files")
    return dict(zip(paths, (json.loads(line) for line in lines)))


def read(path):
    with open(path, "rb") as f:
        return f.read()


class CorpusTest(unittest.TestCase):
    def test_well_formed_files_read_alike(self):
        paths = corpus("good")
        self.assertTrue(paths, "no well-formed files")
        readings = ours(paths)
        for path in paths:
            with self.subTest(file=os.path.basename(path)):
                theirs = pyyaml_values(read(path))
                mine = readings[path]
                self.assertNotIn("error", mine, "our parser refuses it")
                mine = {k: our_view(v) for k, v in mine["values"].items()}
                self.assertEqual(mine, theirs)

    def test_malformed_files_are_refused_by_both(self):
        paths = corpus("bad")
        self.assertTrue(paths, "no malformed files")
        readings = ours(paths)
        for path in paths:
            with self.subTest(file=os.path.basename(path)):
                self.assertIn("error", readings[path], f"our parser reads {readings[path]}")
                # PyYAML's constructors refuse some tagged values with
                # ValueError or KeyError rather than a YAMLError.
                with self.assertRaises((yaml.YAMLError, ValueError, KeyError),
                                       msg="PyYAML reads it"):
                    pyyaml_values(read(path))


if __name__ == "__main__":
    unittest.main()
