// @vitest-environment happy-dom
// Outside HTML keeps only plain structure: nothing that runs, loads from an
// unsafe address or changes how the page resolves addresses survives.
import { describe, expect, it } from "vitest";
import { cleanHtml } from "../../sdk/kit/clean-html";

describe("cleanHtml", () => {
  it.each([
    ["<p>Hi<script>alert(1)</script></p>", "<p>Hi</p>"],
    ['<p onclick="x()" style="color:red">Go</p>', "<p>Go</p>"],
    ['<img src="http://x.test/a.png"><img src="https://x.test/b.png" srcset="a 1x" onerror="x()">', '<img src="https://x.test/b.png">'],
    ['<svg><a href="javascript:alert(1)"><text>svg link</text></a></svg><p>after</p>', "<p>after</p>"],
    ['<base href="https://evil.test/"><a href="https://ok.test/">ok</a>', '<a href="https://ok.test/" target="_blank" rel="noopener noreferrer">ok</a>'],
    ['<a href="javascript:alert(1)">x</a>', "<a>x</a>"],
    ['<a href="mailto:help@tovel.test">mail</a>', '<a href="mailto:help@tovel.test" target="_blank" rel="noopener noreferrer">mail</a>'],
    ["<math><mi>x</mi></math><noscript><p>n</p></noscript><b>b</b>", "<b>b</b>"],
    ['<custom-el data-x="1"><em>kept text</em></custom-el>', "<em>kept text</em>"],
    ['<form action="/x"><input name="a"><button>go</button></form><iframe src="https://x"></iframe>', ""],
    ["<table><tr><td colspan=\"2\">c</td></tr></table>", '<table><tbody><tr><td colspan="2">c</td></tr></tbody></table>'],
  ])("%s", (input, out) => {
    expect(cleanHtml(input)).toBe(out);
  });
});
