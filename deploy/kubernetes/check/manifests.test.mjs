// deploy/kubernetes checked offline: every object against the schema of
// the Kubernetes API (kubernetes-models, generated from the API's OpenAPI
// of a current release, validated with ajv), as files and as kustomize
// renders them (kubectl kustomize, where kubectl is installed); then what
// doc/service.md promises of them, and the memory plan of the service
// inside the pod's limit. The validator itself is shown to refuse broken
// objects first, so that a pass means something.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import YAML from 'yaml';

const here = path.dirname(fileURLToPath(import.meta.url));
const manifests = path.dirname(here);
const repo = path.resolve(manifests, '..', '..');
const require = createRequire(import.meta.url);
const budget = require(path.join(repo, 'service', 'src', 'pool', 'budget.js'));

// The model class of an object by its apiVersion and kind.
async function model(object) {
  const [group, version] = object.apiVersion.includes('/') ? object.apiVersion.split('/') : [null, object.apiVersion];
  const module = await import(`kubernetes-models/${group ? `${group}/` : ''}${version}/${object.kind}`);
  return module[object.kind];
}

// The schema's complaints about OBJECT: [] when it is valid.
async function complaints(object) {
  const Model = await model(object);
  try {
    new Model(object).validate();
    return [];
  } catch (error) {
    return [error.message];
  }
}

function documents(text) {
  return YAML.parseAllDocuments(text).map((doc) => {
    if (doc.errors.length)
      throw new Error(doc.errors.map((e) => e.message).join('; '));
    return doc.toJS();
  }).filter(Boolean);
}

const files = fs.readdirSync(manifests).filter((name) => name.endsWith('.yaml')).sort();
const kustomize = spawnSync('kubectl', ['version', '--client'], { encoding: 'utf8' });
const no_kubectl = kustomize.error ? 'kubectl is not installed (kubectl kustomize renders the manifests)' : false;

function rendered() {
  return documents(execFileSync('kubectl', ['kustomize', manifests], { encoding: 'utf8' }));
}

test('the schema refuses broken objects: a validator that passes them would prove nothing', async () => {
  const deployment = documents(fs.readFileSync(path.join(manifests, 'deployment.yaml'), 'utf8'))[0];
  const broken = (change) => {
    const copy = structuredClone(deployment);
    change(copy);
    return copy;
  };
  const container = (d) => d.spec.template.spec.containers[0];
  const cases = [
    ['replicas as text', broken((d) => { d.spec.replicas = 'three'; })],
    ['no selector', broken((d) => { delete d.spec.selector; })],
    ['a container without a name', broken((d) => { delete container(d).name; })],
    ['a probe whose port is an object', broken((d) => { container(d).readinessProbe.httpGet.port = { name: 'admin' }; })],
    ['a memory limit that is not a quantity', broken((d) => { container(d).resources.limits.memory = [2]; })],
    ['runAsNonRoot as text', broken((d) => { d.spec.template.spec.securityContext.runAsNonRoot = 'yes'; })],
    ['a port number past 32 bits', broken((d) => { container(d).ports[0].containerPort = 2 ** 40; })],
    ['a volume mount without its path', broken((d) => { delete container(d).volumeMounts[0].mountPath; })],
  ];
  for (const [name, object] of cases)
    assert.notDeepEqual(await complaints(object), [], `${name}: passed the schema`);
  assert.deepEqual(await complaints(deployment), []);
});

test('every manifest file is valid against the Kubernetes API schema', async () => {
  const seen = [];
  for (const file of files) {
    for (const object of documents(fs.readFileSync(path.join(manifests, file), 'utf8'))) {
      if (object.apiVersion.startsWith('kustomize.config.k8s.io/'))
        continue; // kustomize's own file, checked by rendering it
      assert.deepEqual(await complaints(object), [], `${file}: ${object.kind}`);
      seen.push(object.kind);
    }
  }
  assert.deepEqual(seen.sort(), ['Deployment', 'HorizontalPodAutoscaler', 'Namespace', 'NetworkPolicy',
    'PodDisruptionBudget', 'Secret', 'Service']);
});

test('kubectl kustomize renders them, every object valid, in one namespace, the example Secret left out', { skip: no_kubectl }, async () => {
  const objects = rendered();
  for (const object of objects)
    assert.deepEqual(await complaints(object), [], object.kind);
  assert.deepEqual(objects.map((o) => o.kind).sort(), ['Deployment', 'HorizontalPodAutoscaler', 'Namespace',
    'NetworkPolicy', 'PodDisruptionBudget', 'Service']);
  for (const object of objects.filter((o) => o.kind !== 'Namespace'))
    assert.equal(object.metadata.namespace, 'face-service', object.kind);
});

// The objects as kustomize renders them, or (without kubectl) as written.
function objects() {
  if (!no_kubectl)
    return rendered();
  return files.filter((f) => f !== 'kustomization.yaml' && f !== 'secret.example.yaml')
    .flatMap((f) => documents(fs.readFileSync(path.join(manifests, f), 'utf8')));
}

test('the Deployment is as the guide says: replicas, probes, limits, a locked-down container, the secrets\' files, spread over nodes', () => {
  const all = objects();
  const deployment = all.find((o) => o.kind === 'Deployment');
  const pod = deployment.spec.template.spec;
  const [container] = pod.containers;
  const version = JSON.parse(fs.readFileSync(path.join(repo, 'service', 'package.json'), 'utf8')).version;
  const checks = [
    ['3 replicas', deployment.spec.replicas, 3],
    ['readiness on /readyz of the admin port', [container.readinessProbe.httpGet.path, container.readinessProbe.httpGet.port], ['/readyz', 'admin']],
    ['liveness on /healthz of the admin port', [container.livenessProbe.httpGet.path, container.livenessProbe.httpGet.port], ['/healthz', 'admin']],
    ['a startup probe that waits for the nets', container.startupProbe.httpGet.path, '/readyz'],
    ['the ports', container.ports.map((p) => `${p.name} ${p.containerPort}`), ['https 8443', 'admin 9464']],
    ['a memory request equal to the limit', container.resources.requests.memory, container.resources.limits.memory],
    ['not root', [pod.securityContext.runAsNonRoot, pod.securityContext.runAsUser], [true, 10001]],
    ['seccomp', pod.securityContext.seccompProfile.type, 'RuntimeDefault'],
    ['no privilege escalation', container.securityContext.allowPrivilegeEscalation, false],
    ['a read-only root', container.securityContext.readOnlyRootFilesystem, true],
    ['every capability dropped', container.securityContext.capabilities.drop, ['ALL']],
    ['the secrets where the image reads them', container.volumeMounts.find((m) => m.name === 'secrets').mountPath, '/run/secrets/face-service'],
    ['from the Secret', pod.volumes.find((v) => v.name === 'secrets').secret.secretName, 'face-service'],
    ['/tmp writable', container.volumeMounts.some((m) => m.mountPath === '/tmp'), true],
    ['spread over nodes', pod.topologySpreadConstraints[0].topologyKey, 'kubernetes.io/hostname'],
    ['the image scripts/container-image tags', container.image, no_kubectl ? 'localhost/face-service' : `localhost/face-service:${version}`],
  ];
  for (const [name, found, expected] of checks)
    assert.deepEqual(found, expected, name);
  // Longer than the pause before the signal and the service's drain.
  const pause = Number(container.lifecycle.preStop.exec.command.at(-1));
  const drain = Number((container.env.find((e) => e.name === 'FACE_SERVICE_DRAIN_SECONDS') || { value: 30 }).value);
  assert.ok(pod.terminationGracePeriodSeconds > pause + drain, `grace ${pod.terminationGracePeriodSeconds} s, pause ${pause} s + drain ${drain} s`);
  // Every other object selects these pods.
  const labels = deployment.spec.template.metadata.labels;
  const selects = (selector) => Object.entries(selector).every(([k, v]) => labels[k] === v);
  for (const kind of ['Service', 'PodDisruptionBudget', 'NetworkPolicy']) {
    const object = all.find((o) => o.kind === kind);
    const selector = kind === 'Service' ? object.spec.selector : kind === 'NetworkPolicy' ? object.spec.podSelector.matchLabels : object.spec.selector.matchLabels;
    assert.ok(selects(selector), `${kind} selects ${JSON.stringify(selector)}, the pods are ${JSON.stringify(labels)}`);
  }
  assert.equal(all.find((o) => o.kind === 'HorizontalPodAutoscaler').spec.scaleTargetRef.name, deployment.metadata.name);
  assert.equal(all.find((o) => o.kind === 'HorizontalPodAutoscaler').spec.metrics[0].resource.name, 'cpu');
});

test('the NetworkPolicy: the TLS port from anywhere, the admin port only from the monitoring namespace', () => {
  const policy = objects().find((o) => o.kind === 'NetworkPolicy');
  const rules = policy.spec.ingress;
  assert.deepEqual(policy.spec.policyTypes, ['Ingress']);
  const tls = rules.filter((r) => r.ports.some((p) => p.port === 'https'));
  const admin = rules.filter((r) => r.ports.some((p) => p.port === 'admin'));
  assert.equal(tls.length, 1);
  assert.equal(tls[0].from, undefined, 'the TLS port limited to some sources');
  assert.equal(admin.length, 1);
  assert.deepEqual(admin[0].from, [{ namespaceSelector: { matchLabels: { 'kubernetes.io/metadata.name': 'monitoring' } } }]);
});

test('the example Secret holds the four files the image reads, each a placeholder', () => {
  const [secret] = documents(fs.readFileSync(path.join(manifests, 'secret.example.yaml'), 'utf8'));
  assert.deepEqual(Object.keys(secret.stringData).sort(), ['cert', 'client-secret', 'key', 'token-key']);
  for (const [name, value] of Object.entries(secret.stringData))
    assert.match(value, /^REPLACE: /, name);
  assert.equal(secret.data, undefined);
});

test('the service\'s memory plan fits inside the pod\'s limit: at least one comparison, with the margin left out', () => {
  const deployment = objects().find((o) => o.kind === 'Deployment');
  const limit = deployment.spec.template.spec.containers[0].resources.limits.memory;
  const match = String(limit).match(/^(\d+)(Mi|Gi)$/);
  assert.ok(match, `a limit in Mi or Gi: ${limit}`);
  const bytes = Number(match[1]) * (match[2] === 'Gi' ? 1024 ** 3 : 1024 ** 2);
  const planned = budget.default_budget({ bytes, limited: true, in_use: null, own: null, from: 'the cgroup\'s limit' });
  const given = { max_body: 20 << 20 };
  const shape = budget.default_shape(given, planned.bytes, 4, 2048);
  assert.equal(budget.over_budget({ ...given, ...shape }, planned.bytes), null);
  assert.ok(shape.workers >= 2, `at ${limit}, ${shape.workers} comparison threads`);
  assert.equal(shape.max_connections, 2048, `at ${limit}, connections lowered`);
});
