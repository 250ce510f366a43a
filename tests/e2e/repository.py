"""What the service holds for the run's account, read from outside the
program: the computer records through the service's API (with the user token
the program was given), and the snapshots through the engine itself."""

import json
import os
import subprocess
import urllib.request


def api_get(url, path, user_token):
    request = urllib.request.Request(
        url + "/api/v1" + path, headers={"Authorization": "Bearer " + user_token,
                                         "Accept": "application/json"})
    with urllib.request.urlopen(request, timeout=60) as answer:
        return json.loads(answer.read().decode())


def computers(url, user_token):
    return api_get(url, "/backups/get_my", user_token).get("backups", [])


def engine_env(computer):
    storage = computer["storage"][0]
    return {
        "PATH": "/usr/bin:/bin",
        "RESTIC_REPOSITORY": "rest:%s/%s/" % (storage["upload_url"], computer["uuid"]),
        "RESTIC_REST_USERNAME": str(computer["restic_username"]),
        "RESTIC_REST_PASSWORD": str(computer["restic_password"]),
        "RESTIC_PASSWORD": str(computer["restic_password"]),
    }


def snapshots(engine, computer, cache_dir):
    """The repository's snapshots, oldest first, as the engine lists them."""
    env = engine_env(computer)
    env["RESTIC_CACHE_DIR"] = cache_dir
    listed = subprocess.run([engine, "snapshots", "--json", "--no-lock"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    if listed.returncode != 0:
        raise RuntimeError("the engine could not list the snapshots: "
                           + listed.stderr.decode(errors="replace"))
    return sorted(json.loads(listed.stdout or b"[]"), key=lambda s: s["time"])


def lock_files(service_data_dir, computer):
    """The repository's lock files, read where the service keeps them."""
    locks = os.path.join(service_data_dir, "repos", str(computer["id"]), "locks")
    return sorted(os.listdir(locks)) if os.path.isdir(locks) else []
