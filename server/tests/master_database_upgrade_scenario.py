# Schema upgrades of keyed files that SQLCipher's shell writes, through a real start of the
# master. Run inside a network namespace of its own (unshare -n) as root.
#   master_database_upgrade_scenario.py OLVANED SQLCIPHER STATE_ROOT
import os, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import master_database_scenario as s  # noqa: E402  (the shared helpers; runs no case on import)

import msgpack  # noqa: E402


def tables(path):
    return set(s.sql(path, "SELECT name FROM sqlite_master WHERE type='table';")[0])


def old_table(name, extra=''):
    return (f'CREATE TABLE {name}(oid INTEGER PRIMARY KEY AUTOINCREMENT, json TEXT, created INTEGER, '
            f'modified INTEGER{extra});')


def link(name):
    return (f'CREATE TABLE {name}(oid INTEGER PRIMARY KEY AUTOINCREMENT, json TEXT, created INTEGER, '
            'modified INTEGER, first INTEGER, second INTEGER);')


def q(text):
    return "'" + text.replace("'", "''") + "'"


# --- version 11 ---------------------------------------------------------------------------------
state, data = s.folder('v11')
path = os.path.join(data, 'data')
service_cols = ', name TEXT, agent_uuid TEXT, uuid TEXT, type TEXT, status INTEGER'
script = [old_table('configuration'), old_table('rule', ', name TEXT'), old_table('service', service_cols),
          old_table('tag', ', value TEXT'), link('link_service_tag'), old_table('subnet', ', address TEXT'),
          link('link_subnet_tag'), old_table('dsuser', ', name TEXT'), link('link_dsuser_tag'),
          old_table('host', ', name TEXT'), 'PRAGMA user_version=11;',
          "INSERT INTO configuration(oid, json) VALUES (70, %s);" % q(
              '{"listen-addresses": [[10, 9, 8, 7], "not an address"], "proxy-url": "http://192.168.1.1:8080"}'),
          # A rule without operands (kept as it is) and an AirPlay browse rule (made Media Sharing).
          "INSERT INTO rule(oid, json) VALUES (71, %s);" % q(
              '{"name": "old rule", "enabled": true, "action": 0, '
              '"condition": {"class": "compound_condition_spec", "logical_operator": 0, "operands": []}}'),
          "INSERT INTO rule(oid, json) VALUES (69, %s);" % q(
              '{"name": "old airplay", "enabled": false, "action": 1, '
              '"condition": {"class": "compound_condition_spec", "logical_operator": 0, "operands": '
              '[{"class": "condition_spec", "subject": 0, "operator": 4, "parameter_value": "_airplay._tcp."}]}}'),
          "INSERT INTO service(oid, json) VALUES (72, %s);" % q(
              '{"name": "Lobby", "type": ["_ipp", "_tcp"], "dns-sd-text-record": ["a=1"], '
              '"printer-uri": "ipp://10.0.0.9/p", "manual-service-name": "x"}'),
          "INSERT INTO service(oid, json) VALUES (73, %s);" % q('{"name": "TV", "type": ["_airplay", "_tcp"]}'),
          "INSERT INTO service(oid, json) VALUES (74, %s);" % q(
              '{"name": "_ipp._tcp", "type": ["_dns-meta-service", "_udp"]}'),
          "INSERT INTO tag(oid, json, value) VALUES (80, '{}', 'blue'), (81, '{}', 'it''s');",
          "INSERT INTO link_service_tag(first, second) VALUES (72, 80);",
          "INSERT INTO subnet(oid, json) VALUES (75, %s);" % q('{"address": [10, 1, 0, 0]}'),
          "INSERT INTO link_subnet_tag(first, second) VALUES (75, 80), (75, 81);",
          "INSERT INTO dsuser(oid, json, modified) VALUES (76, %s, 1500000000);" % q(
              '{"name": "bob", "display-name": "Bob", "guid": "g-bob", "modified": 1500000000}'),
          "INSERT INTO link_dsuser_tag(first, second) VALUES (76, 81);",
          "INSERT INTO host(oid, json) VALUES (77, '{}');"]
s.keyed_file(path, '\n'.join(script))
before = s.read(path)
code, out, err = s.run_master(state, serve=True)
kept = tables(path)
services = {r['name']: (oid, r) for oid, r in s.rows(path, 'service')}
lobby = services.get('Lobby', (0, {}))[1]
subnets = s.rows(path, 'subnet')
# the administrator, made at every start, aside
users = [(oid, u) for oid, u in s.rows(path, 'user') if u.get('provider') != 'olvane']
print('v11', code == 'served', s.read(os.path.join(data, 'data.2_0')) == before, s.version(path) == 14,
      not any(t.startswith('old_') or t.startswith('link_') for t in kept), flush=True)
rules = {r.get('name'): r for _, r in s.rows(path, 'rule')}
airplay = (rules.get('old airplay', {}).get('condition') or {}).get('operands') or [{}]
print('v11-rows', len(s.rows(path, 'configuration')) == 1,
      (rules.get('old rule', {}).get('condition') or {}).get('operands') == [] and
      (airplay[0].get('subject'), airplay[0].get('parameter_value')) == (11, 'Media Sharing'),
      # the master's own service, made at readiness, and the static meta services of every
      # start (named with their dot) aside
      sorted(n for n, (_, r) in services.items() if r.get('type') != ['_olvane-master', '_tcp'] and
             not (r.get('type') == ['_dns-meta-service', '_udp'] and n.endswith('.'))) == ['Lobby', '_ipp._tcp'],
      lobby.get('tags') == ['blue'],
      lobby.get('text_record') == b'\x03a=1', lobby.get('port') == 9631,
      [r.get('tags') for _, r in subnets] == [['blue', "it's"]], flush=True)
print('v11-user', [(u.get('display_name'), u.get('provider'), u.get('last_login', {}).get('time'), u.get('tags'))
                   for _, u in users] == [('Bob', 'System', 1500000000, ["it's"])],
      all(oid < 70 for oid, _ in s.rows(path, 'service') + subnets + users), flush=True)
# The old listen addresses and proxy end on this machine's own host, the only host there is.
hosts = [r for _, r in s.rows(path, 'host')]
listen = [n.get('ip_address') for n in (hosts[0].get('listen_addresses') or [])] if len(hosts) == 1 else []
print('v11-host', listen == [[10, 9, 8, 7]], len(hosts) == 1 and hosts[0].get('proxy') == 'http://192.168.1.1:8080',
      flush=True)


# --- versions 12 and 13 -------------------------------------------------------------------------
CLASS_TABLES = ('configuration', 'service', 'subnet', 'user', 'rule', 'message', 'tag', 'condition_template',
                 'trash')


def oids(path):
    return {t: set(int(x) for x in s.sql(path, f'SELECT oid FROM "{t}";')[0]) for t in CLASS_TABLES}


def later(version):
    state, data = s.folder(f'v{version}')
    path = os.path.join(data, 'data')
    s.run_master(state, serve=True)  # a current file, then made older by hand
    script = [f'PRAGMA user_version={version};', 'DELETE FROM host;']
    # Records as the classes store them, so that the start's integrity pass keeps them.
    nowhere = {k: 0.0 for k in ('latitude', 'longitude', 'altitude', 'size', 'horizontal_accuracy',
                                'vertical_accuracy')}
    fixtures = (('subnet', 500, {'address': [10, 2, 0, 0], 'location': nowhere}, {'address': '10.2.0.0'}),
                ('user', 501, {'provider': 'System', 'domain': '', 'name': 'a', 'display_name': 'A', 'guid': 'g-a',
                               'last_login': {'time': 0, 'address': '0.0.0.0'}, 'created_with_provider': False},
                 {'provider': 'System', 'domain': '', 'name': 'a', 'guid': 'g-a'}),
                ('service', 502, {'name': 'S', 'type': ['_ipp', '_tcp'], 'port': 631, 'priority': 0, 'weight': 0,
                                  'status': 0}, {'name': 'S', 'type': '_ipp._tcp.'}))
    for table, oid, record, columns in fixtures:
        record = dict(record, table=table, oid=oid, created=0, modified=0, created_logical=1000,
                      modified_logical=1000, tags=['service:do not advertise', 'red'])
        names = ', '.join(columns)
        values = ', '.join(q(v) for v in columns.values())
        script.append(f"INSERT INTO {table}(oid, deflated, created_logical, modified_logical, tags, {names}) VALUES "
                      f"({oid}, X'{msgpack.packb(record).hex()}', 1000, 1000, 'service:do not advertise;red', "
                      f"{values});")
    if version == 12:
        # A row whose record does not decode goes with the conversion.
        script.append("INSERT INTO rule(oid, deflated, created_logical, modified_logical, tags) VALUES "
                      "(600, X'00ff17', 1000, 1000, '');")
    script.append("INSERT INTO job(deflated, created_logical, modified_logical) VALUES (X'80', 1000, 1000);")
    s.keyed_file(path, '\n'.join(script))
    before = {table: dict(s.rows(path, table)) for table, _, _, _ in fixtures}
    kept_before = oids(path)
    kept_before['rule'].discard(600)
    code, out, err = s.run_master(state, serve=True)
    after = {table: dict(s.rows(path, table)) for table, _, _, _ in fixtures}
    kept_after = oids(path)
    old, new = ['service:do not advertise', 'red'], ['do not advertise', 'red']
    wanted_tags, wanted_column = (new, 'do not advertise;red') if version == 12 else (old, 'service:do not advertise;red')
    columns = [s.sql(path, f'SELECT tags FROM {table} WHERE oid={oid};')[0] for table, oid, _, _ in fixtures]
    # Each fixture row is still there, the same record but for the renamed tag.
    same = all(after[t].get(oid) == dict(before[t][oid], tags=wanted_tags) for t, oid, _, _ in fixtures)
    clocks = [int(x) for x in s.sql(path, 'SELECT modified_logical FROM host;')[0]]
    print(f'v{version}', code == 'served', s.version(path) == 14, same,
          columns == [[wanted_column]] * len(fixtures), s.sql(path, 'SELECT COUNT(*) FROM job;')[0] == ['0'],
          bool(clocks) and min(clocks) > 1000, flush=True)
    # The condition templates are written anew, with new oids, at every start.
    print(f'v{version}-kept', all(kept_before[t] <= kept_after[t] for t in CLASS_TABLES if t != 'condition_template'),
          600 not in kept_after['rule'], flush=True)


later(12)
later(13)
