// The notice's reader against what the back end wrote (tests/experience/backend_payloads_test.cpp).
import { describe, expect, it } from 'vitest';
import { backendPayloads } from '../service/backend_fixture';
import { readScanNotice, scanNoticeLine, setAsideLine } from './scan_notice.svelte';

const written = await backendPayloads();

describe('the notice of folders a scan did not list', () => {
  it('reads what the back end wrote and says it in a line each', () => {
    const notice = readScanNotice(written.experience_scan_notice);
    expect(notice).toEqual({
      setAside: [{ folder: '0b4f5c1e-2d3a-4b5c-8d6e-7f8091a2b3c4', name: null }],
      skipped: [
        { folder: 'old backup', name: 'old backup' },
        { folder: '6fa459ea-ee8a-4ca4-894e-db77e160355e', name: 'Vault copy' }
      ],
      quarantine: '/data/Corvane Controller/locations/bG9jLTE/experiences-quarantine'
    });
    expect(setAsideLine(notice)).toBe(
      'Not listed: 1 experience could not be read and was set aside; it lies in /data/Corvane Controller/locations/bG9jLTE/experiences-quarantine.'
    );
    expect(scanNoticeLine(notice)).toBe('Not listed: 2 folders were skipped for now (old backup, Vault copy).');
  });

  it('says nothing when everything was listed or the payload has no notice', () => {
    for (const raw of [undefined, null, 'x', { set_aside: [], skipped: [] }, { set_aside: [{ name: 'no folder' }] }]) {
      expect(setAsideLine(readScanNotice(raw))).toBeNull();
      expect(scanNoticeLine(readScanNotice(raw))).toBeNull();
    }
    expect(
      setAsideLine(readScanNotice({ set_aside: [{ folder: 'a', name: 'Kitchen' }, { folder: 'b', name: 'Vault' }], quarantine: '/q' }))
    ).toBe('Not listed: 2 experiences could not be read and were set aside (Kitchen, Vault); they lie in /q.');
    expect(setAsideLine(readScanNotice({ set_aside: [{ folder: 'a', name: null }] }))).toBe(
      'Not listed: 1 experience could not be read and was set aside.'
    );
  });
});
