import { describe, expect, it } from 'vitest';
import { isExternalUrl, opensInSystem, type ClickFacts } from './external_links';

const plain: ClickFacts = { button: 0, metaKey: false, altKey: false, ctrlKey: false, shiftKey: false, defaultPrevented: false };

describe("the opener's click rule", () => {
  it('sends plain primary clicks on new-window links with the four protocols to the system', () => {
    const cases: [Partial<ClickFacts>, string, string, boolean][] = [
      [{}, '_blank', 'https://example.com/', true],
      [{}, '_blank', 'http://example.com/', true],
      [{}, '_blank', 'mailto:desk@example.com', true],
      [{}, '_blank', 'tel:+4912345', true],
      [{}, '_blank', 'http://localhost:5174/', true],
      [{}, '', 'https://example.com/', false],
      [{}, '_self', 'https://example.com/', false],
      [{ ctrlKey: true }, '', 'https://example.com/', true],
      [{ shiftKey: true }, '', 'mailto:desk@example.com', true],
      [{ metaKey: true }, '_blank', 'https://example.com/', false],
      [{ altKey: true }, '_blank', 'https://example.com/', false],
      [{ button: 1 }, '_blank', 'https://example.com/', false],
      [{ defaultPrevented: true }, '_blank', 'https://example.com/', false],
      [{}, '_blank', 'ftp://example.com/', false],
      [{}, '_blank', 'file:///etc/passwd', false],
      [{}, '_blank', 'corvane://localhost/rooms', false]
    ];
    for (const [facts, target, href, expected] of cases) {
      expect(opensInSystem({ ...plain, ...facts }, target, new URL(href)), `${JSON.stringify(facts)} ${target} ${href}`).toBe(expected);
    }
  });

  it("leaves the page's own and loopback addresses to the router", () => {
    expect(isExternalUrl(new URL('https://example.com/'), 'localhost')).toBe(true);
    expect(isExternalUrl(new URL('http://127.0.0.1:8080/'), 'localhost')).toBe(false);
    expect(isExternalUrl(new URL('corvane://localhost/rooms'), 'localhost')).toBe(false);
    expect(isExternalUrl(new URL('mailto:desk@example.com'), 'localhost')).toBe(false);
  });
});
