"""The sidecar example of packaging/kubernetes/: every object checked against
the Kubernetes API's own models (python3-kubernetes), field names, types and
required fields, and its ports, paths, variable names, user and volume
checked against the image recipe and the README.

    kubernetes_example_test.py SOURCE_DIR
"""
import copy
import re
import sys
from pathlib import Path

import kubernetes.client
import yaml

failures = []


def expect(condition, message):
    if not condition:
        failures.append(message)


# -- schema --------------------------------------------------------------

# Debian 12's models (python3-kubernetes 22.6, Kubernetes 1.22) predate
# sidecar containers: their one field, a container's restartPolicy (Kubernetes
# 1.28), is added here; check_against_image checks its value.
# The typed objects are built without it, since their constructors lack it.
SIDECAR_FIELD_ADDED = "restart_policy" not in kubernetes.client.V1Container.attribute_map
if SIDECAR_FIELD_ADDED:
    kubernetes.client.V1Container.attribute_map["restart_policy"] = "restartPolicy"
    kubernetes.client.V1Container.openapi_types["restart_policy"] = "str"


def without_added_fields(document):
    document = copy.deepcopy(document)
    if SIDECAR_FIELD_ADDED and document.get("kind") == "Deployment":
        pod = document.get("spec", {}).get("template", {}).get("spec", {})
        for container in pod.get("initContainers", []) + pod.get("containers", []):
            container.pop("restartPolicy", None)
    return document

def schema_errors(value, type_name, path):
    """What in `value` does not fit the API type `type_name`."""
    if type_name.startswith("list["):
        if not isinstance(value, list):
            return [f"{path}: a list expected"]
        inner = type_name[5:-1]
        return [e for i, item in enumerate(value) for e in schema_errors(item, inner, f"{path}[{i}]")]
    if type_name.startswith("dict("):
        if not isinstance(value, dict):
            return [f"{path}: a map expected"]
        inner = type_name[type_name.index(",") + 1:-1].strip()
        return [e for k, item in value.items() for e in schema_errors(item, inner, f"{path}.{k}")]
    primitive = {"str": (str,), "int": (int,), "bool": (bool,), "float": (int, float),
                 "datetime": (str,), "date": (str,)}
    if type_name in primitive:
        fits = isinstance(value, primitive[type_name])
        if type_name in ("int", "float") and isinstance(value, bool):
            fits = False
        return [] if fits else [f"{path}: {type_name} expected, got {value!r}"]
    if type_name == "object":
        return []
    model = getattr(kubernetes.client, type_name)
    if not isinstance(value, dict):
        return [f"{path}: an object ({type_name}) expected"]
    attribute_of = {json: attr for attr, json in model.attribute_map.items()}
    errors = []
    for key, item in value.items():
        if key not in attribute_of:
            errors.append(f"{path}.{key}: no such field in {type_name}")
        else:
            errors += schema_errors(item, model.openapi_types[attribute_of[key]], f"{path}.{key}")
    return errors


def model_name(document):
    version = document.get("apiVersion", "").split("/")[-1]
    return version.capitalize() + document.get("kind", "")


def validate(document):
    name = model_name(document)
    if not hasattr(kubernetes.client, name):
        return [f"{document.get('kind')}: no API model {name}"]
    errors = schema_errors(document, name, document.get("kind"))
    if not errors:
        # Building the typed object checks the required fields.
        try:
            kubernetes.client.ApiClient()._ApiClient__deserialize(without_added_fields(document), name)
        except (ValueError, TypeError) as failure:
            errors.append(f"{document.get('kind')}: {failure}")
    return errors


# -- the image and the README ----------------------------------------------

def dockerfile_facts(text):
    run_stage = text[text.rindex("\nFROM "):]
    env = dict(re.findall(r"^ENV (\w+)=(\S+)$", run_stage, re.M))
    user, group = re.search(r"^USER (\d+):(\d+)$", run_stage, re.M).groups()
    return {
        "uid": int(user),
        "gid": int(group),
        "port": int(re.search(r"^EXPOSE (\d+)$", run_stage, re.M).group(1)),
        "workdir": re.search(r"^WORKDIR (\S+)$", run_stage, re.M).group(1),
        "volume": re.search(r"^VOLUME (\S+)$", run_stage, re.M).group(1),
        "env": env,
    }


def readme_settings(text):
    """The settings' names, and patterns for the ones named after a credential
    (`MURLA_CREDENTIAL_<NAME>_CLIENT_ID`)."""
    names = set()
    for row in re.findall(r"^\| (`[A-Z_<>]+`(?:, `[A-Z_<>]+`)*)", text, re.M):
        for name in re.findall(r"`([A-Z_<>]+)`", row):
            names.add(re.compile(re.escape(name).replace("<NAME>", "[A-Z0-9_]+")))
    return names


def is_setting(name, settings):
    return any(pattern.fullmatch(name) for pattern in settings)


def readme_section(text, title):
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end > 0 else len(text)]


def check_against_image(deployment, image, readme):
    pod = deployment["spec"]["template"]["spec"]
    init = {c["name"]: c for c in pod.get("initContainers", [])}
    containers = {c["name"]: c for c in pod["containers"]}
    murla = init.get("murla", {})
    env = {e["name"]: e.get("value") for e in murla.get("env", [])}

    # A native sidecar: started before the application, stopped after it.
    expect("murla" not in containers, "murla is a plain container, not a sidecar")
    expect(murla.get("restartPolicy") == "Always",
           "murla is no init container with restartPolicy: Always")
    for name, container in containers.items():
        expect("restartPolicy" not in container, f"{name}: restartPolicy on a plain container")
    expect(pod.get("automountServiceAccountToken") is False,
           "the pod mounts a service account token")

    context = pod["securityContext"]
    expect(context.get("runAsNonRoot") is True, "runAsNonRoot is not true")
    expect("runAsUser" not in context and "runAsGroup" not in context,
           "the pod's user is set for every container, the application's too")
    expect(context.get("fsGroup") == image["gid"], "fsGroup is not the image's group")
    own = murla.get("securityContext", {})
    expect(own.get("runAsUser") == image["uid"], f"murla's runAsUser is not the image's {image['uid']}")
    expect(own.get("runAsGroup") == image["gid"], f"murla's runAsGroup is not the image's {image['gid']}")
    for name, container in {**containers, "murla": murla}.items():
        own = container.get("securityContext", {})
        expect(own.get("readOnlyRootFilesystem") is True, f"{name}: root file system not read-only")
        expect(own.get("allowPrivilegeEscalation") is False, f"{name}: privilege escalation allowed")
        expect(own.get("capabilities", {}).get("drop") == ["ALL"], f"{name}: capabilities not all dropped")

    # Murla listens on a Unix socket in a directory that the two containers share; the
    # one port it declares is the admin listener's, on the pod's address, for the
    # kubelet's probes and the scraper.
    admin_host, _, admin_port = (env.get("MURLA_ADMIN_ADDRESS") or ":").rpartition(":")
    expect(admin_host in ("0.0.0.0", "[::]"), f"the admin listener is on {admin_host}, "
           "not on every address of the pod")
    ports = murla.get("ports", [])
    expect(len(ports) == 1 and str(ports[0].get("containerPort")) == admin_port,
           f"murla's ports are {ports}, not the admin listener's {admin_port} alone")
    port_names = {str(p.get("containerPort")) for p in ports} | {p.get("name") for p in ports}
    annotations = deployment["spec"]["template"].get("metadata", {}).get("annotations", {})
    expect(annotations.get("prometheus.io/scrape") == "true", "no prometheus.io/scrape annotation")
    expect(annotations.get("prometheus.io/port") == admin_port,
           "prometheus.io/port is not the admin listener's port")
    expect(annotations.get("prometheus.io/path") == "/metrics", "prometheus.io/path is not /metrics")
    # The scraper's network may not force renewals.
    expect(env.get("MURLA_ADMIN_RENEW_FROM_ANY") in (None, "0"),
           "the admin port takes forced renewals from any peer")
    expect("PORT" not in env, "PORT set, though murla listens on a Unix socket")
    listen = env.get("MURLA_LISTEN_ADDRESS") or ""
    expect(listen.startswith("unix:/"), "murla does not listen on a Unix socket")
    socket = listen[len("unix:"):]
    application_env = [e.get("value") for c in containers.values() for e in c.get("env", [])]
    expect(socket in application_env, f"the application is not given the socket {socket}")
    token_url = "http://murla/api/token"
    expect(token_url in application_env, f"the application is not given {token_url}")

    settings = readme_settings(readme)
    for name in env:
        expect(is_setting(name, settings), f"{name} is no setting in the README")

    for probe, path in (("startupProbe", "/readyz"), ("readinessProbe", "/readyz"),
                        ("livenessProbe", "/healthz")):
        asked = murla.get(probe, {}).get("httpGet", {})
        expect(asked.get("path") == path and str(asked.get("port")) in port_names,
               f"{probe} does not ask {path} of the admin listener's port")
        expect(f"`GET {path}`" in readme, f"the README has no admin endpoint {path}")

    volumes = {v["name"]: v for v in pod["volumes"]}
    mounts = {m["name"]: m["mountPath"] for m in murla.get("volumeMounts", [])}
    state = [name for name, v in volumes.items()
             if "emptyDir" in v and mounts.get(name) == image["workdir"]]
    expect(len(state) == 1 and image["workdir"] == image["volume"],
           f"no state emptyDir is mounted at the image's {image['volume']}")
    shared = [name for name, v in volumes.items()
              if "emptyDir" in v and mounts.get(name) == socket.rsplit("/", 1)[0]]
    expect(len(shared) == 1, "the socket's directory is no emptyDir of murla's")
    for name, container in containers.items():
        theirs = {m["name"]: m["mountPath"] for m in container.get("volumeMounts", [])}
        expect(shared and theirs.get(shared[0]) == mounts.get(shared[0]),
               f"{name} does not mount the socket's directory where murla does")
    # Each sink lies on an emptyDir that murla writes and the application mounts where
    # murla does, and the application is told the file; its group is the pod's, which
    # the application's container is given, and its mode lets that group read it.
    sinks = {name: value for name, value in env.items() if re.fullmatch(r"MURLA_(CREDENTIAL_[A-Z0-9_]+_)?SINK", name)}
    for name, path in sinks.items():
        directory = path.rsplit("/", 1)[0]
        shared_sink = [v for v, m in mounts.items() if m == directory and "emptyDir" in volumes.get(v, {})]
        expect(len(shared_sink) == 1, f"{name}: {directory} is no emptyDir of murla's")
        for cname, container in containers.items():
            theirs = {m["name"]: m["mountPath"] for m in container.get("volumeMounts", [])}
            expect(shared_sink and theirs.get(shared_sink[0]) == directory,
                   f"{cname} does not mount the sink's directory {directory}")
        expect(path in application_env, f"the application is not given the sink {path}")
        group = env.get(name + "_GROUP", str(image["gid"]))
        expect(group == str(context.get("fsGroup")), f"{name}: its group is not the pod's fsGroup")
        mode = int(env.get(name + "_MODE", "0640"), 8)
        expect(mode & 0o040, f"{name}: its mode does not let its group read it")
    expect(sinks, "the example writes no sink")
    secret_files = [f"{mounts.get(name)}/{item['path']}" for name, v in volumes.items()
                    if "secret" in v for item in v["secret"].get("items", [])]
    # The default credential's secret where the image reads it, each named one's
    # where its own setting says.
    read = [image["env"]["CLIENT_SECRET_FILE"]] + [
        value for name, value in env.items()
        if re.fullmatch(r"MURLA_CREDENTIAL_[A-Z0-9_]+_CLIENT_SECRET_FILE", name)]
    expect(sorted(secret_files) == sorted(read),
           f"the secrets are at {secret_files}, Murla reads {read}")
    names = env.get("MURLA_CREDENTIALS", "")
    for name in filter(None, names.split(",")):
        url = f"{token_url}/{name}"
        expect(url in application_env, f"the application is not given {url}")
        prefix = "MURLA_CREDENTIAL_" + name.upper().replace("-", "_")
        expect(f"{prefix}_CLIENT_ID" in env, f"{name} has no {prefix}_CLIENT_ID")
    stop_timeout = int(image["env"]["MURLA_STOP_TIMEOUT"])
    expect(pod.get("terminationGracePeriodSeconds", 30) > stop_timeout,
           "the grace period is not longer than the stop timeout")
    limits = murla.get("resources", {}).get("limits", {})
    expect({"cpu", "memory"} <= limits.keys(), "murla has no cpu and memory limits")

    section = readme_section(readme, "Container")
    for fact in ("packaging/kubernetes/murla-sidecar.yaml", str(image["uid"]), image["volume"],
                 image["env"]["CLIENT_SECRET_FILE"], str(image["port"])):
        expect(fact in section, f"the README's Container section does not mention {fact}")


def main():
    source = Path(sys.argv[1])
    documents = [d for d in yaml.safe_load_all(
        (source / "packaging/kubernetes/murla-sidecar.yaml").read_text()) if d]
    for document in documents:
        for error in validate(document):
            failures.append(f"schema: {error}")

    # The schema check itself: a misspelt field and a wrongly typed one are caught.
    deployment = next(d for d in documents if d["kind"] == "Deployment")
    broken = copy.deepcopy(deployment)
    murla = next(c for c in broken["spec"]["template"]["spec"]["initContainers"]
                 if c["name"] == "murla")
    murla["readinesProbe"] = murla.pop("readinessProbe")
    murla["ports"] = [{"containerPort": "8080"}]
    murla["restartPolicy"] = ["Always"]
    caught = validate(broken)
    expect(any("readinesProbe" in e for e in caught), "a misspelt field passed the schema check")
    expect(any("containerPort" in e for e in caught), "a port given as text passed the schema check")
    expect(any("restartPolicy" in e for e in caught), "a restartPolicy list passed the schema check")

    image = dockerfile_facts((source / "packaging/Dockerfile").read_text())
    check_against_image(deployment, image, (source / "README.md").read_text())

    for failure in failures:
        print(f"FAIL: {failure}")
    print(f"{len(documents)} objects checked: {'ok' if not failures else f'{len(failures)} failures'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
