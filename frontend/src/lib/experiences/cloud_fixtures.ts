// Test support: cloud states, catalog heads and facts with every field the back end writes,
// changed where a test says.
import type { CatalogHead, CloudFact, CloudState } from './library';

export const catalogHead = (id: string, name: string, over: Partial<CatalogHead> = {}): CatalogHead => ({
  experience_id: id,
  current_revision_id: `rev-${id.slice(0, 4)}`,
  current_content_hash: 'hash',
  name,
  archived: false,
  schema_version: 1,
  modified_at: '2026-03-01T10:00:00Z',
  modified_by: { user_id: null, display_name: null },
  advanced_by: {},
  ...over
});

export const cloudFact = (id: string, over: Partial<CloudFact> = {}): CloudFact => ({
  experience_id: id,
  local_only: false,
  cloud_only: false,
  content_differs_from_cloud: false,
  local_content_not_checkpointed: false,
  pending_revision_count: 0,
  cloud_update_available: false,
  divergent: false,
  latest_local_backed_up_but_not_current: false,
  last_backed_up_at: null,
  uploading: false,
  error: null,
  ...over
});

export const cloudState = (over: Partial<CloudState> = {}): CloudState => ({
  scope_generation: null,
  service: 'available',
  catalog: [],
  catalog_etag: null,
  catalog_fetched_at: null,
  catalog_refreshing: false,
  facts: [],
  first_catalog_reconciled: true,
  last_error: null,
  ...over
});
