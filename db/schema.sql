-- Development and test schema for the tables that qora-api reads and writes.
-- Idempotent: applied on every start of the local PostgreSQL.

CREATE TABLE IF NOT EXISTS users (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  -- Stored exactly as the service sends it; registration relies on this constraint
  -- as its ON CONFLICT target.
  email text NOT NULL CONSTRAINT users_email_key UNIQUE,
  -- Nullable: an account without a hash can exist and must fail to log in.
  password_hash text,
  status text NOT NULL,
  role text NOT NULL DEFAULT 'user',
  created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS plans (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  name text NOT NULL
);

CREATE TABLE IF NOT EXISTS entitlements (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  user_id bigint NOT NULL REFERENCES users (id),
  product text NOT NULL,
  status text NOT NULL,
  -- No foreign key: an entitlement whose plan row is missing must be representable.
  plan_id bigint,
  expires_at timestamptz,
  traffic_used_bytes bigint NOT NULL DEFAULT 0,
  traffic_limit_bytes bigint,
  created_at timestamptz NOT NULL DEFAULT now()
);

-- The account overview picks an account's newest entitlement.
CREATE INDEX IF NOT EXISTS entitlements_user_id_created_at_idx
  ON entitlements (user_id, created_at DESC);

CREATE TABLE IF NOT EXISTS orders (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  status text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS outbox_events (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  created_at timestamptz NOT NULL DEFAULT now(),
  processed_at timestamptz
);

-- Keep the admin counters cheap as the tables grow: each counts only a small subset.
CREATE INDEX IF NOT EXISTS orders_pending_idx ON orders (id) WHERE status = 'pending';
CREATE INDEX IF NOT EXISTS entitlements_active_vpn_idx
  ON entitlements (id) WHERE product = 'vpn' AND status = 'active';
CREATE INDEX IF NOT EXISTS outbox_events_open_idx ON outbox_events (id) WHERE processed_at IS NULL;
