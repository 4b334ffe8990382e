"""The Kubernetes manifests against the API's object models, offline.

Each document is read into the model class of its apiVersion and kind, as
the client library reads a server's answer, and written back out. The
library drops what its models don't know and converts what it can, so any
key of the input missing from the output, or any value that changed, is a
field the API would refuse or read otherwise. The kustomization must name
exactly the manifests beside it. First the check proves on a table of
broken documents that it catches each fault.

Usage: check_manifests.py MANIFEST_DIR
"""
import os
import sys

import yaml
from kubernetes import client

api = client.ApiClient()


def model_name(doc):
    """The model class of a document, e.g. V1StatefulSet for apps/v1."""
    version = str(doc.get("apiVersion", "")).split("/")[-1]
    return version[:1].upper() + version[1:] + str(doc.get("kind", ""))


def differences(given, written, path):
    """Every place where the written-back form lost or changed the input."""
    if isinstance(given, dict):
        if not isinstance(written, dict):
            return [f"{path}: not an object"]
        found = []
        for key, value in given.items():
            # An empty value leaves a field unset, and the model drops it.
            if value is None:
                continue
            if key not in written:
                found.append(f"{path}.{key}: unknown field")
            else:
                found += differences(value, written[key], f"{path}.{key}")
        return found
    if isinstance(given, list):
        if not isinstance(written, list) or len(written) != len(given):
            return [f"{path}: not the same list"]
        found = []
        for i, (a, b) in enumerate(zip(given, written)):
            found += differences(a, b, f"{path}[{i}]")
        return found
    # A quantity may be given as a plain number; the model holds its text.
    if isinstance(given, (int, float)) and not isinstance(given, bool) and written == str(given):
        return []
    if given != written or type(given) is not type(written):
        return [f"{path}: {given!r} reads as {written!r}"]
    return []


def check_document(doc):
    """The faults of one document, as lines naming where they are."""
    if not isinstance(doc, dict):
        return ["not an object"]
    name = model_name(doc)
    if not hasattr(client, name):
        return [f"no API object {doc.get('apiVersion')} {doc.get('kind')}"]
    try:
        model = api._ApiClient__deserialize(doc, name)
    except (ValueError, TypeError) as error:
        return [f"{name}: {error}"]
    return differences(doc, api.sanitize_for_serialization(model), doc.get("kind"))


BROKEN = [
    # (document, the fault it must be reported with)
    ({"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "a"}, "date": {}},
     "ConfigMap.date: unknown field"),
    ({"apiVersion": "apps/v1", "kind": "Deployment", "metadata": {"name": "a"},
      "spec": {"selector": {}, "template": {"spec": {"containers": [
          {"name": "c", "readinesProbe": {"tcpSocket": {"port": 1}}}]}}}},
     "Deployment.spec.template.spec.containers[0].readinesProbe: unknown field"),
    ({"apiVersion": "apps/v1", "kind": "StatefulSet", "metadata": {"name": "a"},
      "spec": {"replicas": "1", "selector": {}, "serviceName": "a", "template": {}}},
     "StatefulSet.spec.replicas: '1' reads as 1"),
    ({"apiVersion": "v1", "kind": "Pod", "spec": {"containers": [{"name": "c", "ports": [
        {"containerPort": 5555, "hostPort": None, "hostPot": 80}]}]}},
     "Pod.spec.containers[0].ports[0].hostPot: unknown field"),
    ({"apiVersion": "v1", "kind": "Service", "spec": {"ports": [{"protocol": "TCP"}]}},
     "V1Service: Invalid value for `port`, must not be `None`"),
    ({"apiVersion": "apps/v1", "kind": "Deploymint"}, "no API object apps/v1 Deploymint"),
]


def main():
    failures = 0
    for doc, fault in BROKEN:
        got = check_document(doc)
        if fault not in got:
            print(f"FAIL: the check missed {fault!r}: it said {got}")
            failures += 1

    folder = sys.argv[1]
    manifests = sorted(f for f in os.listdir(folder)
                       if f.endswith(".yaml") and f != "kustomization.yaml")
    with open(os.path.join(folder, "kustomization.yaml")) as f:
        kustomization = yaml.safe_load(f)
    if sorted(kustomization.get("resources", [])) != manifests:
        print(f"FAIL: kustomization.yaml names {kustomization.get('resources')}, the folder holds {manifests}")
        failures += 1
    for key in kustomization:
        if key not in ("apiVersion", "kind", "resources", "images"):
            print(f"FAIL: kustomization.yaml: {key} is not expected")
            failures += 1
    for manifest in manifests:
        with open(os.path.join(folder, manifest)) as f:
            for doc in yaml.safe_load_all(f):
                for fault in check_document(doc):
                    print(f"FAIL: {manifest}: {fault}")
                    failures += 1
    if failures:
        print(f"manifest checks: {failures} failed")
        return 1
    print("manifest checks: all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
