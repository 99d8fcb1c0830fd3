"""numpy reference of the retargeting robot model and cost.

The kinematic tree of a URDF (depth-first pre-order numbering of the revolute
joints, renumbered finger by finger from the tip links), forward kinematics
with rotation matrices, the keypoint model, the frame target (valid bones,
Laplacian) and the terms and stage objectives of the topology-preserving cost
with their analytic gradients. Written from the description of the behaviour,
not from the C++ code, so that the two can be held against each other.
"""
import xml.etree.ElementTree as ET

import numpy as np


def rpy_matrix(roll, pitch, yaw):
    cr, sr = np.cos(roll), np.sin(roll)
    cp, sp = np.cos(pitch), np.sin(pitch)
    cy, sy = np.cos(yaw), np.sin(yaw)
    rx = np.array([[1, 0, 0], [0, cr, -sr], [0, sr, cr]])
    ry = np.array([[cp, 0, sp], [0, 1, 0], [-sp, 0, cp]])
    rz = np.array([[cy, -sy, 0], [sy, cy, 0], [0, 0, 1]])
    return rz @ ry @ rx


def axis_angle_matrix(axis, angle):
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * (k @ k)


def _floats(text, default):
    return np.array([float(v) for v in text.split()]) if text is not None else np.array(default, dtype=float)


class TreeError(Exception):
    pass


class KinematicTree:
    def __init__(self, urdf_text, side_word):
        robot = ET.fromstring(urdf_text)
        self.side_word = side_word
        self.link_names = [link.get("name") for link in robot.findall("link")]
        self.link_index = {}
        for i, name in enumerate(self.link_names):
            self.link_index[name] = i
        joints = []
        for j in robot.findall("joint"):
            parent = self.link_index.get(j.find("parent").get("link"))
            child = self.link_index.get(j.find("child").get("link"))
            if parent is None or child is None:
                raise TreeError("unknown link")
            origin = j.find("origin")
            xyz = _floats(origin.get("xyz") if origin is not None else None, [0, 0, 0])
            rpy = _floats(origin.get("rpy") if origin is not None else None, [0, 0, 0])
            node = {"name": j.get("name"), "parent": parent, "child": child, "R": rpy_matrix(*rpy), "t": xyz}
            if j.get("type") == "revolute":
                axis_el = j.find("axis")
                axis = _floats(axis_el.get("xyz") if axis_el is not None else None, [1, 0, 0])
                node["actuated"] = True
                node["axis"] = axis / np.linalg.norm(axis)
                limit = j.find("limit")
                node["limits"] = (float(limit.get("lower")), float(limit.get("upper")))
            elif j.get("type") == "fixed":
                node["actuated"] = False
            else:
                raise TreeError("unsupported joint type")
            joints.append(node)
        parents = [0] * len(self.link_names)
        for node in joints:
            parents[node["child"]] += 1
        root = parents.index(0)
        children = [[] for _ in self.link_names]
        for node in joints:
            children[node["parent"]].append(node)
        self.nodes = []
        self.parent_node = [None] * len(self.link_names)
        self.joint_names = []
        self.joint_limits = []

        def walk(link):
            for node in children[link]:
                node = dict(node)
                if node["actuated"]:
                    node["joint"] = len(self.joint_names)
                    self.joint_names.append(node["name"])
                    self.joint_limits.append(node["limits"])
                self.parent_node[node["child"]] = len(self.nodes)
                self.nodes.append(node)
                walk(node["child"])

        walk(root)
        if len(self.nodes) != len(joints):
            raise TreeError("not a single connected tree")
        self.joint_count = len(self.joint_names)

    def path_joints(self, link):
        """Actuated joints from the root to the link."""
        out = []
        n = self.parent_node[link]
        while n is not None:
            node = self.nodes[n]
            if node["actuated"]:
                out.append(node["joint"])
            n = self.parent_node[node["parent"]]
        return out[::-1]

    def find_link(self, name):
        if name in self.link_index:
            return self.link_index[name]
        return self.link_index[f"{self.side_word}_{name}"]

    def actuated_ancestor(self, name):
        joints = self.path_joints(self.find_link(name))
        if not joints:
            raise TreeError(f"link '{name}' has no actuated ancestor joint")
        return joints[-1]

    def order_finger_chains(self, tips):
        new_index = {}
        for tip in tips:
            for j in self.path_joints(self.find_link(tip)):
                if j in new_index:
                    raise TreeError("joint shared by finger chains")
                new_index[j] = len(new_index)
        if len(new_index) != self.joint_count:
            raise TreeError("finger chains miss joints")
        names = [None] * self.joint_count
        limits = [None] * self.joint_count
        for old, new in new_index.items():
            names[new] = self.joint_names[old]
            limits[new] = self.joint_limits[old]
        for node in self.nodes:
            if node["actuated"]:
                node["joint"] = new_index[node["joint"]]
        self.joint_names, self.joint_limits = names, limits

    def forward_kinematics(self, q):
        """Per link (R, p) in the root frame; per joint (axis, origin)."""
        poses = [(np.eye(3), np.zeros(3)) for _ in self.link_names]
        frames = [None] * self.joint_count
        for node in self.nodes:
            rp, tp = poses[node["parent"]]
            r = rp @ node["R"]
            t = tp + rp @ node["t"]
            if node["actuated"]:
                frames[node["joint"]] = (r @ node["axis"], t)
                r = r @ axis_angle_matrix(node["axis"], q[node["joint"]])
            poses[node["child"]] = (r, t)
        return poses, frames


N = 21


class TopoModel:
    """The keypoint model of a tree and a configuration (dict with palm_link,
    link2_links, pip_links, dip_links, tip_links and topo)."""

    def __init__(self, tree, config):
        self.tree = tree
        self.topo = config["topo"]
        tree.order_finger_chains(config["tip_links"])
        names = [config["palm_link"]]
        for f in range(5):
            names += [config["link2_links"][f], config["pip_links"][f], config["dip_links"][f], config["tip_links"][f]]
        self.links = [tree.find_link(n) for n in names]
        self.parent = [None] * N
        self.edges = []
        free = self.topo["thumb_free"]
        for f in range(5):
            chain = [0, 4 * f + 1, 4 * f + 2, 4 * f + 3, 4 * f + 4]
            for i in range(4):
                self.parent[chain[i + 1]] = chain[i]
                if not (free and f == 0):
                    self.edges.append((chain[i], chain[i + 1]))
        self.weights = np.ones(N)
        self.triples = []
        if free:
            self.weights[1:4] = 0.0
            self.triples = [(0, 1, 2), (1, 2, 3), (2, 3, 4)][min(3, self.topo["thumb_rel_skip_proximal"]):]
        self.antirev = []
        if self.topo["lambda_antirev"] > 0:
            for f in range(5):
                self.antirev.append(tree.actuated_ancestor(config["pip_links"][f]))
                self.antirev.append(tree.actuated_ancestor(config["dip_links"][f]))
        self.paths = [tree.path_joints(link) for link in self.links]

    def frame_target(self, human):
        s = np.asarray(human, dtype=float)
        eps = self.topo["edge_eps"]
        edges, dirs = [], []
        for p, c in self.edges:
            v = s[c] - s[p]
            if np.linalg.norm(v) > eps:
                edges.append((p, c))
                dirs.append(v / np.linalg.norm(v))
        if not edges:
            raise TreeError("no valid source direction edges")
        dist = np.linalg.norm(s[:, None, :] - s[None, :, :], axis=2)
        w = np.exp(-self.topo["topo_distance_scale"] * dist) * self.weights[None, :]
        np.fill_diagonal(w, 0.0)
        lap = np.eye(N)
        for i in range(N):
            d = w[i].sum()
            if d <= eps:
                lap[i] = -1.0 / (N - 1)
                lap[i, i] = 1.0
            else:
                lap[i] -= w[i] / d
        return {"S": s, "edges": edges, "dirs": dirs, "L": lap, "delta": lap @ s}

    def robot_keypoints(self, q):
        poses, frames = self.tree.forward_kinematics(q)
        nj = self.tree.joint_count
        p = np.array([poses[link][1] for link in self.links])
        jac = np.zeros((N, 3, nj))
        for k in range(N):
            for e in self.paths[k]:
                axis, origin = frames[e]
                jac[k][:, e] = np.cross(axis, p[k] - origin)
        b = self.topo["robot_keypoint_backoff_m"]
        if b > 0:
            p0, j0 = p.copy(), jac.copy()
            for k in range(N):
                par = self.parent[k]
                if par is None:
                    continue
                v = p0[k] - p0[par]
                length = np.linalg.norm(v)
                if length <= self.topo["edge_eps"]:
                    continue
                u = v / length
                p[k] = p0[k] - b * u
                jac[k] = j0[k] - b * (np.eye(3) - np.outer(u, u)) @ (j0[k] - j0[par]) / length
        return p, jac

    def direction(self, target, p, jac, lam):
        cost, grad = 0.0, np.zeros(jac.shape[2])
        for (a, c), s in zip(target["edges"], target["dirs"]):
            v = p[c] - p[a]
            h = np.linalg.norm(v)
            if h <= self.topo["edge_eps"]:
                continue
            u = v / h
            cost += lam / 2 * np.dot(u - s, u - s)
            # d|u - s|^2/2 dv = (I - u u^T)(u - s) / h
            g = (np.eye(3) - np.outer(u, u)) @ (u - s) / h
            grad += lam * (jac[c] - jac[a]).T @ g
        return cost, grad

    def laplacian(self, target, p, jac, lam):
        r = target["L"] @ p - target["delta"]
        wr = self.weights[:, None] * r
        cost = lam / 2 * np.sum(self.weights * np.sum(r * r, axis=1))
        g = target["L"].T @ wr
        grad = lam * np.einsum("kij,ki->j", jac, g)
        return cost, grad

    def thumb(self, target, p, jac):
        lam = self.topo["lambda_thumb_rel"]
        grad = np.zeros(jac.shape[2])
        if not self.triples or lam <= 0:
            return 0.0, grad
        eps = self.topo["edge_eps"]
        full, off = self.topo["thumb_rel_full_rad"], self.topo["thumb_rel_off_rad"]
        s = target["S"]
        cost = 0.0
        for a, b, c in self.triples:
            s1, s2 = s[b] - s[a], s[c] - s[b]
            if np.linalg.norm(s1) <= eps or np.linalg.norm(s2) <= eps:
                continue
            h1, h2 = s1 / np.linalg.norm(s1), s2 / np.linalg.norm(s2)
            x = np.cross(h1, h2)
            sigma = np.linalg.norm(x)
            if sigma <= eps:
                continue
            gamma = np.dot(h1, h2)
            n = x / sigma
            w = lam
            if 0 <= full < off:
                t = np.clip((gamma - np.cos(off)) / (np.cos(full) - np.cos(off)), 0.0, 1.0)
                w = (3 - 2 * t) * t * t * lam
            if w <= 0:
                continue
            r1, r2 = p[b] - p[a], p[c] - p[b]
            l1, l2 = np.linalg.norm(r1), np.linalg.norm(r2)
            if l1 <= eps or l2 <= eps:
                continue
            u1, u2 = r1 / l1, r2 / l2
            e1 = np.dot(u1, u2) - gamma
            e2 = np.dot(np.cross(u1, u2), n) - sigma
            cost += w / 2 * (e1 * e1 + e2 * e2)
            # Derivatives of the unit vectors: du/dr = (I - u u^T) / |r|.
            p1 = (np.eye(3) - np.outer(u1, u1)) / l1
            p2 = (np.eye(3) - np.outer(u2, u2)) / l2
            de1_dr1, de1_dr2 = p1 @ u2, p2 @ u1
            de2_dr1, de2_dr2 = p1 @ np.cross(u2, n), p2 @ np.cross(n, u1)
            g1 = e1 * de1_dr1 + e2 * de2_dr1
            g2 = e1 * de1_dr2 + e2 * de2_dr2
            # r1 = P_b - P_a, r2 = P_c - P_b
            grad += w * (jac[a].T @ (-g1) + jac[b].T @ (g1 - g2) + jac[c].T @ g2)
        return cost, grad

    def antirev_term(self, q):
        lam = self.topo["lambda_antirev"]
        grad = np.zeros(len(q))
        cost = 0.0
        if not self.antirev or lam <= 0:
            return cost, grad
        for j in self.antirev:
            e = max(0.0, -q[j])
            cost += lam / 2 * e * e
            grad[j] += -lam * e
        return cost, grad

    def smooth(self, q, ref):
        d = np.asarray(q) - np.asarray(ref)
        lam = self.topo["lambda_smooth"]
        return lam / 2 * np.dot(d, d), lam * d

    def stage1(self, q, ref, target):
        p, jac = self.robot_keypoints(q)
        terms = [self.direction(target, p, jac, self.topo["lambda_warm"]), self.smooth(q, ref),
                 self.thumb(target, p, jac), self.antirev_term(q)]
        return sum(t[0] for t in terms), sum(t[1] for t in terms)

    def stage2(self, q, ref, target):
        p, jac = self.robot_keypoints(q)
        terms = [self.laplacian(target, p, jac, self.topo["lambda_lap"]),
                 self.direction(target, p, jac, self.topo["lambda_pose"]), self.smooth(q, ref),
                 self.thumb(target, p, jac), self.antirev_term(q)]
        return sum(t[0] for t in terms), sum(t[1] for t in terms)
